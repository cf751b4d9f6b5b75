// Bay table: gathers the bad-sector lines of a trecord per bay while it is read (names, error
// type, completion, the running total and one BadSects element per line), and writes them as
// the report's ErrorInfo section. Owns the bay records, their line slots and the elements.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "audit_xml.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_utils.h"
#include "handles.h"

namespace {

// Base-10 value of a record text, trailing text ignored, saturated to the int range.
int bs_int_value(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Adds without overflowing: a total past INT_MAX stays at INT_MAX.
int bs_add_saturated(int a, int b)
{
    int sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT_MAX : INT_MIN;
    return sum;
}

} // namespace

// The allocation steps of the bay table. nslots < 0: the table of nbays zeroed records;
// otherwise the line slots of one bay. 0 or -ENOMEM; on failure nothing is left made.
static int audit_allocate_bs_info(bs_info_rec *table, bad_bay_rec *bay, int nslots)
{
    if (!bay) {
        size_t n = static_cast<size_t>(table->nbays);
        auto **bays = static_cast<bad_bay_rec **>(calloc(n, sizeof(bad_bay_rec *)));
        if (!bays) {
            AUDIT_LOG(4, "audit_allocate_bs_info: memory allocation for bad bay rec info failed");
            return -ENOMEM;
        }
        for (size_t i = 0; i < n; i++) {
            bays[i] = static_cast<bad_bay_rec *>(calloc(1, sizeof(bad_bay_rec)));
            if (!bays[i]) {
                AUDIT_LOG(4, "audit_allocate_bs_info: memory allocation for BadSector info "
                             "records failed");
                for (size_t j = 0; j < i; j++) free(bays[j]);
                free(bays);
                return -ENOMEM;
            }
        }
        table->bays = bays;
        return 0;
    }
    // Slots are pointers to arrays made when a line is filed in them: a bay that announces many
    // lines costs one pointer per slot until its lines arrive.
    auto **lines = static_cast<GPtrArray **>(calloc(static_cast<size_t>(nslots), sizeof(GPtrArray *)));
    if (!lines) {
        AUDIT_LOG(4, "audit_allocate_bs_info: memory allocation for BadSector info records failed");
        return -ENOMEM;
    }
    bay->lines = lines;
    bay->nslots = nslots;
    bay->lines_ready = 1;
    return 0;
}

int audit_gather_error_line(bs_info_rec *table, char *line, GPtrArray *plain)
{
    audit_kv kv(line);
    AUDIT_LOG(0, "process_audit_report: AUDIT_EVNT_TASK_INFO_ERR");
    if (!kv.text) {
        g_ptr_array_add(plain, line);
        return 0;
    }
    decompose_record(kv.text, &kv.list);
    AUDIT_LOG(0, "process_audit_report: bs_info_rec.nbays = %d", table->nbays);

    if (table->nbays == -1) {
        const char *nbays = kv.get("BadBaysNo");
        if (!nbays) {
            AUDIT_LOG(0, "process_audit_report: 'BadBaysNo' value is NULL!!!");
            table->nbays = 0;
        } else {
            table->nbays = bs_int_value(nbays);
            AUDIT_LOG(0, "process_audit_report: err_info_rec.nbays=%d (%s)", table->nbays, nbays);
            // A count of 0 or less makes an empty table: nothing is allocated for it.
            if (table->nbays <= 0) {
                table->nbays = 0;
            } else if (audit_allocate_bs_info(table, nullptr, -1) < 0) {
                AUDIT_LOG(0, "process_audit_report: Alloc Failed!");
                table->nbays = 0;
                g_ptr_array_add(plain, line);
                return 0;
            }
        }
    }

    const char *index = kv.get("BadBayIndex");
    if (!index) {
        AUDIT_LOG(0, "process_audit_report: 'BayIndex' value is NULL!!!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    int idx = bs_int_value(index);
    AUDIT_LOG(0, "process_audit_report: BadBayIndex: idx=%d (%s)", idx, index);
    if (idx < 0 || idx >= table->nbays) {
        AUDIT_LOG(0, "process_audit_report: BadBayIndex %d out of range", idx);
        g_ptr_array_add(plain, line);
        return 0;
    }

    const char *lines_no = kv.get("BadBayLinesNo");
    if (!lines_no) {
        AUDIT_LOG(0, "process_audit_report: 'BadBayLinesNo' value is NULL!!!");
        AUDIT_LOG(0, "process_audit_report: nlines is 0!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    int n = bs_int_value(lines_no);
    AUDIT_LOG(0, "process_audit_report: nlines=%d (%s)", n, lines_no);
    if (n <= 0) {
        AUDIT_LOG(0, "process_audit_report: nlines is 0!");
        g_ptr_array_add(plain, line);
        return 0;
    }

    bad_bay_rec *bay = table->bays[idx];
    if (!bay->lines_ready && audit_allocate_bs_info(table, bay, n) < 0) {
        AUDIT_LOG(0, "process_audit_report: Alloc recs Failed!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    bay->nlines = n;

    const char *sects_no = kv.get("BadSectsNo");
    if (!sects_no) {
        AUDIT_LOG(0, "process_audit_report: 'BadSectsNo' value is NULL!!!");
        AUDIT_LOG(0, "process_audit_report: nbadsects is 0!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    int m = bs_int_value(sects_no);
    AUDIT_LOG(0, "process_audit_report: nbadsects=%d (%s)", m, sects_no);
    if (m <= 0) {
        AUDIT_LOG(0, "process_audit_report: nbadsects is 0!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    // Counted before the remaining keys: a line that fails below still adds to the total.
    bay->nbadsects = bs_add_saturated(bay->nbadsects, m);

    const char *bay_name = kv.get("Bay");
    if (!bay_name) {
        AUDIT_LOG(0, "process_audit_report: Failed to get Bay elem from data list!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    audit_copy_text(bay->bay_name, bay_name);
    AUDIT_LOG(0, "process_audit_report: bay_name=%s", bay->bay_name);

    const char *err_type = kv.get("BadType");
    if (!err_type) {
        AUDIT_LOG(0, "process_audit_report: Failed to get Error Type elem from data list!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    audit_copy_text(bay->err_type, err_type);
    AUDIT_LOG(0, "process_audit_report: err_type=%s", bay->err_type);

    const char *complete = kv.get("Completed");
    if (!complete) {
        AUDIT_LOG(0, "process_audit_report: Failed to get 'completed' elem from data list!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    audit_copy_text(bay->complete, complete);
    AUDIT_LOG(0, "process_audit_report: complete=%s", bay->complete);

    const char *sects = kv.get("BadSects");
    if (!sects) {
        AUDIT_LOG(4, "process_audit_report: Failed to get BadSects elem from data list!");
        g_ptr_array_add(plain, line);
        return 0;
    }
    // The element is sized to its text; it is made once its value is known, so its
    // allocation failure aborts the reading here rather than before the Bay look-up.
    int len = snprintf(nullptr, 0, "%d|{[BadSects=%s]}", 7, sects);
    if (len > AUDIT_LINE_MAX) len = AUDIT_LINE_MAX;
    auto *elem = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!elem) {
        AUDIT_LOG(4, "process_audit_report: allocating element Failed!");
        // The line copy goes to the plain group, which the aborting reader releases.
        g_ptr_array_add(plain, line);
        return -1;
    }
    snprintf(elem, static_cast<size_t>(len) + 1, "%d|{[BadSects=%s]}", 7, sects);
    AUDIT_LOG(0, "process_audit_report: elem=[%s]", elem);

    if (bay->next_line >= bay->nslots) {
        // More lines than the bay announced when its slots were made.
        AUDIT_LOG(0, "process_audit_report: BadBayIndex %d has no free line slot", idx);
        free(elem);
        g_ptr_array_add(plain, line);
        return 0;
    }
    GPtrArray *&slot = bay->lines[bay->next_line];
    if (!slot) {
        slot = g_ptr_array_new();
        g_ptr_array_set_free_func(slot, audit_free_elem);
    }
    g_ptr_array_add(slot, elem);
    bay->next_line++;
    free(line);
    return 0;
}

int audit_write_error_info(xmlTextWriterPtr writer, const bs_info_rec *table)
{
    if (audit_report_start_record(writer, "ErrorInfo") < 0) return -1;
    for (int i = 0; i < table->nbays; i++) {
        const bad_bay_rec *bay = table->bays[i];
        if (audit_report_start_record(writer, "Drive") < 0) return -1;
        char count[32];
        snprintf(count, sizeof count, "%d", bay->nbadsects);
        const struct {
            const char *name;
            const char *value;
        } attrs[] = {{"Bay", bay->bay_name},
                     {"ErrorType", bay->err_type},
                     {"NumBadSects", count},
                     {"Completed", bay->complete}};
        for (const auto &a : attrs) {
            if (audit_xml_write_attribute(writer, a.name, a.value) < 0) {
                if (a.value == count)
                    AUDIT_LOG(4, "generate_report: Failed to write attrib NumBadSects=<%s>", count);
                else
                    AUDIT_LOG(4, "generate_report: Failed to write attrib <%s>", a.value);
                return -1;
            }
        }
        // Only slots that were made and that the bay's latest line count still covers.
        int nslots = bay->nlines < bay->nslots ? bay->nlines : bay->nslots;
        for (int k = 0; k < nslots; k++)
            if (bay->lines[k]) g_ptr_array_foreach(bay->lines[k], process_audit_record, writer);
        if (audit_report_end_record(writer) < 0) return -1;
    }
    if (audit_report_end_record(writer) < 0) return -1;
    return 0;
}

void audit_free_bs_info(bs_info_rec *table)
{
    if (!table) return;
    for (int i = 0; table->bays && i < table->nbays; i++) {
        bad_bay_rec *bay = table->bays[i];
        for (int k = 0; bay->lines && k < bay->nslots; k++)
            if (bay->lines[k]) g_ptr_array_free(bay->lines[k], TRUE);
        free(bay->lines);
        free(bay);
    }
    free(table->bays);
    table->bays = nullptr;
    table->nbays = -1;
}
