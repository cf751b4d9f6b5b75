// Destination table: gathers the segment lines of a trecord per destination while it is read,
// and writes them as the report's SegmentInfo section. Owns the table's records, line arrays
// and the line copies filed in them.
#include <algorithm>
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

// Makes the entries up to slot j (null: nothing filed there yet), growing by doubling so that
// a run of new slots costs amortised constant time. 0, or -ENOMEM with the table unchanged.
int seg_reserve(audit_seg_table *table, int j)
{
    if (j < table->made) return 0;
    size_t want = std::max<size_t>(static_cast<size_t>(j) + 1, 2 * static_cast<size_t>(table->made));
    want = std::min<size_t>(std::max<size_t>(want, 4), INT_MAX);
    auto **recs =
        static_cast<seg_info_rec **>(realloc(table->seg_recs, want * sizeof(seg_info_rec *)));
    if (!recs) return -ENOMEM;
    table->seg_recs = recs;
    auto **lines = static_cast<GPtrArray **>(realloc(table->seg_lines, want * sizeof(GPtrArray *)));
    if (!lines) return -ENOMEM; // seg_recs keeps its larger block; made says what is valid
    table->seg_lines = lines;
    for (size_t k = static_cast<size_t>(table->made); k < want; k++) {
        recs[k] = nullptr;
        lines[k] = nullptr;
    }
    table->made = static_cast<int>(want);
    return 0;
}

// The record and line array of slot j, made on first use. 0 or -ENOMEM.
int seg_make_slot(audit_seg_table *table, int j)
{
    if (seg_reserve(table, j) < 0) return -ENOMEM;
    if (!table->seg_recs[j]) {
        table->seg_recs[j] = static_cast<seg_info_rec *>(calloc(1, sizeof(seg_info_rec)));
        if (!table->seg_recs[j]) return -ENOMEM;
    }
    if (!table->seg_lines[j]) table->seg_lines[j] = seg_new_line_array();
    return 0;
}

const seg_info_rec EMPTY_SEG_REC{};

// Slot j as it reads: a slot that never received a line is an all-zero record.
const seg_info_rec *seg_peek(const audit_seg_table *table, int j)
{
    if (j < table->made && table->seg_recs[j]) return table->seg_recs[j];
    return &EMPTY_SEG_REC;
}

// The identifier test: the slot's identifier begins with the whole of the line's. A slot holds
// at most 127 characters, so a longer identifier never matches, not even the slot it filled.
bool seg_same_destination(const seg_info_rec *rec, const char *unique_id)
{
    return strncmp(rec->unique_id, unique_id, strlen(unique_id)) == 0;
}

} // namespace

int audit_bounded_count(const char *key, int count, int bound, bool *logged)
{
    if (count <= bound) return count;
    if (!*logged)
        AUDIT_LOG(4, "process_audit_report: %s %d is more than the %d lines of the trecord; "
                     "taken as %d",
                  key, count, bound, bound);
    *logged = true;
    return bound;
}

int audit_reallocate_seg_info(audit_seg_table *table)
{
    if (table->num_dst == INT_MAX || seg_make_slot(table, table->num_dst) < 0) {
        AUDIT_LOG(4, "audit_reallocate_seg_info: memory allocation for segment info recordsfailed");
        return -1;
    }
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
        // Nothing is allocated for the count itself: slots are made as lines are filed.
        table->num_dst = audit_bounded_count("NumDst", table->num_dst, table->line_bound,
                                             &table->bound_logged);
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
    const seg_info_rec *named = seg_peek(table, idx - 1);
    if (seg_same_destination(seg_peek(table, table->cur_dst), unique_id)) {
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
    if (seg_make_slot(table, slot) < 0) {
        AUDIT_LOG(4, "process_audit_report: memory allocation for segment info recordsfailed");
        g_ptr_array_add(plain, line);
        return;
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
        const seg_info_rec *rec = seg_peek(table, j);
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
        if (j < table->made && table->seg_lines[j])
            g_ptr_array_foreach(table->seg_lines[j], process_audit_record, writer);
        if (audit_report_end_record(writer) < 0) return -1;
    }
    if (audit_report_end_record(writer) < 0) return -1;
    return 0;
}

void audit_free_seg_table(audit_seg_table *table)
{
    if (!table) return;
    for (int j = 0; j < table->made; j++) {
        free(table->seg_recs[j]);
        if (table->seg_lines[j]) g_ptr_array_free(table->seg_lines[j], TRUE);
    }
    free(table->seg_recs);
    free(table->seg_lines);
    table->seg_recs = nullptr;
    table->seg_lines = nullptr;
    table->made = 0;
    table->num_dst = -1;
    table->cur_dst = 0;
}
