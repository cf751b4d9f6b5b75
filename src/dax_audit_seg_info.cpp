// Destination table: gathers the segment lines of a trecord per destination while it is read,
// and writes them as the report's SegmentInfo section. Owns the table's records, line arrays
// and the line copies filed in them.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "audit_xml.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_utils.h"
#include "handles.h"

namespace {

// Base-10 value of a record text, trailing text ignored, saturated to the int range.
int seg_int_value(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

GPtrArray *seg_new_line_array()
{
    GPtrArray *a = g_ptr_array_new();
    g_ptr_array_set_free_func(a, audit_free_elem);
    return a;
}

// Makes num_dst zeroed records and empty line arrays. 0, or -ENOMEM with nothing left made.
int seg_make_table(audit_seg_table *table, int n)
{
    auto **recs = static_cast<seg_info_rec **>(calloc(static_cast<size_t>(n), sizeof(seg_info_rec *)));
    auto **lines = static_cast<GPtrArray **>(calloc(static_cast<size_t>(n), sizeof(GPtrArray *)));
    bool ok = recs && lines;
    for (int j = 0; ok && j < n; j++) {
        recs[j] = static_cast<seg_info_rec *>(calloc(1, sizeof(seg_info_rec)));
        ok = recs[j] != nullptr;
    }
    if (!ok) {
        for (int j = 0; recs && j < n; j++) free(recs[j]);
        free(recs);
        free(lines);
        return -ENOMEM;
    }
    for (int j = 0; j < n; j++) lines[j] = seg_new_line_array();
    table->seg_recs = recs;
    table->seg_lines = lines;
    return 0;
}

// The identifier test: the slot's identifier begins with the line's. The line's identifier is
// taken as the slot would store it (cut to the field), so that an identifier longer than the
// field still finds the slot it filled.
bool seg_same_destination(const seg_info_rec *rec, const char *unique_id)
{
    size_t n = strnlen(unique_id, sizeof(rec->unique_id) - 1);
    return strncmp(rec->unique_id, unique_id, n) == 0;
}

} // namespace

int audit_reallocate_seg_info(audit_seg_table *table)
{
    size_t n = static_cast<size_t>(table->num_dst);
    auto **recs =
        static_cast<seg_info_rec **>(realloc(table->seg_recs, (n + 1) * sizeof(seg_info_rec *)));
    if (!recs) {
        AUDIT_LOG(4, "audit_reallocate_seg_info: memory allocation for segment info recordsfailed");
        return -1;
    }
    table->seg_recs = recs;
    auto *rec = static_cast<seg_info_rec *>(calloc(1, sizeof(seg_info_rec)));
    if (!rec) {
        AUDIT_LOG(4, "audit_reallocate_seg_info: memory allocation for segment info recordsfailed");
        return -1;
    }
    auto **lines =
        static_cast<GPtrArray **>(realloc(table->seg_lines, (n + 1) * sizeof(GPtrArray *)));
    if (!lines) {
        free(rec);
        AUDIT_LOG(4, "audit_reallocate_seg_info: memory allocation for segment info recordsfailed");
        return -1;
    }
    table->seg_lines = lines;
    recs[n] = rec;
    lines[n] = seg_new_line_array();
    table->num_dst++;
    return 0;
}

void audit_file_segment_line(audit_seg_table *table, char *line, GPtrArray *plain)
{
    audit_kv kv(line);
    if (!kv.text) {
        g_ptr_array_add(plain, line);
        return;
    }
    decompose_record_params(kv.text, &kv.list);

    if (table->num_dst == -1) {
        const char *num = kv.get("NumDst");
        if (!num) {
            table->num_dst = 0;
            g_ptr_array_add(plain, line);
            return;
        }
        table->num_dst = seg_int_value(num);
        if (table->num_dst <= 0) {
            g_ptr_array_add(plain, line);
            return;
        }
        if (seg_make_table(table, table->num_dst) < 0) {
            AUDIT_LOG(4, "process_audit_report: memory allocation for segment info recordsfailed");
            table->num_dst = 0;
            g_ptr_array_add(plain, line);
            return;
        }
    }
    if (table->num_dst <= 0) {
        g_ptr_array_add(plain, line);
        return;
    }

    const char *dst_idx = kv.get("DstIdx");
    const char *unique_id = kv.get("UniqueID");
    const char *path = kv.get("Path");
    const char *filesystem = kv.get("Filesystem");
    const char *serial_no = kv.get("SerialNo");
    if (!dst_idx || !unique_id || !path || !filesystem || !serial_no) {
        g_ptr_array_add(plain, line);
        return;
    }
    int idx = seg_int_value(dst_idx);
    if (idx < 1 || idx > table->num_dst) {
        g_ptr_array_add(plain, line);
        return;
    }

    int slot;
    seg_info_rec *cur = table->seg_recs[table->cur_dst];
    seg_info_rec *named = table->seg_recs[idx - 1];
    if (seg_same_destination(cur, unique_id)) {
        slot = table->cur_dst;
    } else if (!named->used || seg_same_destination(named, unique_id)) {
        slot = idx - 1;
    } else {
        if (audit_reallocate_seg_info(table) < 0) {
            g_ptr_array_add(plain, line);
            return;
        }
        slot = table->num_dst - 1;
    }

    g_ptr_array_add(table->seg_lines[slot], line);
    seg_info_rec *rec = table->seg_recs[slot];
    audit_copy_text(rec->dst_path, path);
    audit_copy_text(rec->unique_id, unique_id);
    audit_copy_text(rec->filesystem, filesystem);
    audit_copy_text(rec->serial_no, serial_no);
    rec->used = 1;
    table->cur_dst = slot;
}

int audit_write_segment_info(xmlTextWriterPtr writer, const audit_seg_table *table)
{
    if (audit_report_start_record(writer, "SegmentInfo") < 0) return -1;
    for (int j = 0; j < table->num_dst; j++) {
        const seg_info_rec *rec = table->seg_recs[j];
        if (audit_report_start_record(writer, "Destination") < 0) return -1;
        const struct {
            const char *name;
            const char *value;
        } attrs[] = {{"UID", rec->unique_id},
                     {"Path", rec->dst_path},
                     {"Filesystem", rec->filesystem},
                     {"Serial", rec->serial_no}};
        for (const auto &a : attrs) {
            if (audit_xml_write_attribute(writer, a.name, a.value) < 0) {
                AUDIT_LOG(4, "process_audit_record: Failed to write attrib <%s>", a.value);
                return -1;
            }
        }
        g_ptr_array_foreach(table->seg_lines[j], process_audit_record, writer);
        if (audit_report_end_record(writer) < 0) return -1;
    }
    if (audit_report_end_record(writer) < 0) return -1;
    return 0;
}

void audit_free_seg_table(audit_seg_table *table)
{
    if (!table) return;
    for (int j = 0; j < table->num_dst; j++) {
        if (table->seg_recs) free(table->seg_recs[j]);
        if (table->seg_lines && table->seg_lines[j]) g_ptr_array_free(table->seg_lines[j], TRUE);
    }
    free(table->seg_recs);
    free(table->seg_lines);
    table->seg_recs = nullptr;
    table->seg_lines = nullptr;
    table->num_dst = -1;
    table->cur_dst = 0;
}
