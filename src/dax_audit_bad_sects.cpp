// Bay table: gathers the bad-sector lines of a trecord per bay while it is read (names, error
// type, completion, the running total and one BadSects element per line), and writes them as
// the report's ErrorInfo section. Owns the bay records, their line slots and the elements.
// No bad sector is lost: a line that could not be gathered is still written, in the entry of
// the bay its Bay names, else in a plain ErrorInfo group just before the section.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audit_log.h"
#include "audit_xml.h"
#include "dax_audit_catalogue.h"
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

// The record of bay idx, made (zeroed) when a line first names it; the table of pointers grows
// by doubling up to that index. Null, after the design's messages, when memory runs out.
bad_bay_rec *audit_allocate_bs_info(bs_info_rec *table, int idx)
{
    if (idx >= table->made) {
        size_t want = std::max<size_t>(static_cast<size_t>(idx) + 1, 2 * static_cast<size_t>(table->made));
        want = std::min<size_t>(std::max<size_t>(want, 4), INT_MAX);
        auto **bays = static_cast<bad_bay_rec **>(realloc(table->bays, want * sizeof(bad_bay_rec *)));
        if (!bays) {
            AUDIT_LOG(4, "audit_allocate_bs_info: memory allocation for bad bay rec info failed");
            return nullptr;
        }
        for (size_t k = static_cast<size_t>(table->made); k < want; k++) bays[k] = nullptr;
        table->bays = bays;
        table->made = static_cast<int>(want);
    }
    if (!table->bays[idx]) {
        table->bays[idx] = static_cast<bad_bay_rec *>(calloc(1, sizeof(bad_bay_rec)));
        if (!table->bays[idx])
            AUDIT_LOG(4, "audit_allocate_bs_info: memory allocation for BadSector info records "
                         "failed");
    }
    return table->bays[idx];
}

// The line slots of one bay: their number only. The elements go into one array as they
// arrive, so a bay that announces many lines costs nothing until its lines come. 0 or -ENOMEM.
int audit_allocate_bay_lines(bad_bay_rec *bay, int nslots)
{
    bay->lines = g_ptr_array_new();
    g_ptr_array_set_free_func(bay->lines, audit_free_elem);
    bay->nslots = nslots;
    bay->lines_ready = 1;
    return 0;
}

// The first error line of a task sizes the table: BadBaysNo bays, or none. Nothing is
// allocated for the count; bays are made as lines name them.
int bs_size_table(bs_info_rec *table, const char *nbays)
{
    if (!nbays) {
        AUDIT_LOG(0, "process_audit_report: 'BadBaysNo' value is NULL!!!");
        table->nbays = 0;
        return 0;
    }
    table->nbays = bs_int_value(nbays);
    AUDIT_LOG(0, "process_audit_report: err_info_rec.nbays=%d (%s)", table->nbays, nbays);
    // A count of 0 or less makes an empty table.
    if (table->nbays <= 0)
        table->nbays = 0;
    else
        table->nbays = audit_bounded_count("BadBaysNo", table->nbays, table->line_bound,
                                           &table->bays_logged);
    return 0;
}

// What becomes of one error line.
enum bs_fate { BS_NEXT, BS_GATHERED, BS_PLAIN, BS_ABORT };

// One error line being gathered: the bay its index names, once known.
struct bs_gather {
    bs_info_rec *table;
    bad_bay_rec *bay = nullptr;
    int idx = -1;
};

struct bs_required_key;
using bs_take_fn = bs_fate (*)(bs_gather &, const bs_required_key &, const char *);

// A key every gathered line carries, in the order they are taken: what is logged when it is
// missing (the line is then plain), and what is done with its value.
struct bs_required_key {
    const char *key;
    int missing_level;
    const char *missing[2];
    bs_take_fn take;
    const char *label;                  // text fields: the name their log line gives them
    char (bad_bay_rec::*field)[128];    // text fields: where the value is kept
};

bs_fate take_index(bs_gather &g, const bs_required_key &, const char *value)
{
    g.idx = bs_int_value(value);
    AUDIT_LOG(0, "process_audit_report: BadBayIndex: idx=%d (%s)", g.idx, value);
    if (g.idx < 0 || g.idx >= g.table->nbays) {
        AUDIT_LOG(0, "process_audit_report: BadBayIndex %d out of range", g.idx);
        return BS_PLAIN;
    }
    g.bay = audit_allocate_bs_info(g.table, g.idx);
    if (!g.bay) {
        AUDIT_LOG(0, "process_audit_report: Alloc Failed!");
        return BS_PLAIN;
    }
    return BS_NEXT;
}

// The bay's line count: its first one decides how many slots the bay gets.
bs_fate take_lines(bs_gather &g, const bs_required_key &, const char *value)
{
    int n = bs_int_value(value);
    AUDIT_LOG(0, "process_audit_report: nlines=%d (%s)", n, value);
    if (n <= 0) {
        AUDIT_LOG(0, "process_audit_report: nlines is 0!");
        return BS_PLAIN;
    }
    n = audit_bounded_count("BadBayLinesNo", n, g.table->line_bound, &g.table->slots_logged);
    if (!g.bay->lines_ready && audit_allocate_bay_lines(g.bay, n) < 0) {
        AUDIT_LOG(0, "process_audit_report: Alloc recs Failed!");
        return BS_PLAIN;
    }
    g.bay->nlines = n;
    return BS_NEXT;
}

// Counted before the remaining keys: a line that fails below still adds to the total.
bs_fate take_sects(bs_gather &g, const bs_required_key &, const char *value)
{
    int m = bs_int_value(value);
    AUDIT_LOG(0, "process_audit_report: nbadsects=%d (%s)", m, value);
    if (m <= 0) {
        AUDIT_LOG(0, "process_audit_report: nbadsects is 0!");
        return BS_PLAIN;
    }
    g.bay->nbadsects = bs_add_saturated(g.bay->nbadsects, m);
    return BS_NEXT;
}

bs_fate take_text(bs_gather &g, const bs_required_key &k, const char *value)
{
    char(&field)[128] = g.bay->*k.field;
    audit_copy_text(field, value);
    AUDIT_LOG(0, "process_audit_report: %s=%s", k.label, field);
    return BS_NEXT;
}

// The line's BadSects element, filed in the bay's next line slot.
bs_fate take_ranges(bs_gather &g, const bs_required_key &, const char *value)
{
    // The element is sized to its text; it is made once its value is known, so its
    // allocation failure aborts the reading here rather than before the Bay look-up.
    int len = snprintf(nullptr, 0, "%d|{[BadSects=%s]}", AUDIT_EVNT_TASK_INFO_ERR, value);
    if (len > AUDIT_LINE_MAX) len = AUDIT_LINE_MAX;
    malloc_ptr elem(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (!elem) {
        AUDIT_LOG(4, "process_audit_report: allocating element Failed!");
        return BS_ABORT;
    }
    snprintf(elem.get(), static_cast<size_t>(len) + 1, "%d|{[BadSects=%s]}",
             AUDIT_EVNT_TASK_INFO_ERR, value);
    AUDIT_LOG(0, "process_audit_report: elem=[%s]", elem.get());

    bad_bay_rec *bay = g.bay;
    if (bay->next_line >= bay->nslots) {
        // More lines than the bay announced when its slots were made.
        AUDIT_LOG(0, "process_audit_report: BadBayIndex %d has no free line slot", g.idx);
        return BS_PLAIN;
    }
    g_ptr_array_add(bay->lines, elem.release());
    bay->next_line++;
    return BS_GATHERED;
}

constexpr bs_required_key bs_required_keys[] = {
    {"BadBayIndex", 0, {"process_audit_report: 'BayIndex' value is NULL!!!"}, take_index,
     nullptr, nullptr},
    {"BadBayLinesNo", 0,
     {"process_audit_report: 'BadBayLinesNo' value is NULL!!!",
      "process_audit_report: nlines is 0!"},
     take_lines, nullptr, nullptr},
    {"BadSectsNo", 0,
     {"process_audit_report: 'BadSectsNo' value is NULL!!!",
      "process_audit_report: nbadsects is 0!"},
     take_sects, nullptr, nullptr},
    {"Bay", 0, {"process_audit_report: Failed to get Bay elem from data list!"}, take_text,
     "bay_name", &bad_bay_rec::bay_name},
    {"BadType", 0, {"process_audit_report: Failed to get Error Type elem from data list!"},
     take_text, "err_type", &bad_bay_rec::err_type},
    {"Completed", 0, {"process_audit_report: Failed to get 'completed' elem from data list!"},
     take_text, "complete", &bad_bay_rec::complete},
    {"BadSects", 4, {"process_audit_report: Failed to get BadSects elem from data list!"},
     take_ranges, nullptr, nullptr},
};

bs_fate take_missing(const bs_required_key &k)
{
    for (const char *m : k.missing)
        if (m) AUDIT_LOG(k.missing_level, "%s", m);
    return BS_PLAIN;
}

// Takes the required keys of a decomposed error line in order, up to the first that is missing
// or refused (the line is then plain) or the last, which files the line's element.
bs_fate bs_gather_line(bs_info_rec *table, const audit_kv &kv)
{
    AUDIT_LOG(0, "process_audit_report: bs_info_rec.nbays = %d", table->nbays);
    if (table->nbays == -1 && bs_size_table(table, kv.get("BadBaysNo")) < 0) return BS_PLAIN;
    bs_gather g{table};
    bs_fate fate = BS_NEXT;
    for (const bs_required_key &k : bs_required_keys) {
        const char *value = kv.get(k.key);
        fate = value ? k.take(g, k, value) : take_missing(k);
        if (fate != BS_NEXT) break;
    }
    return fate;
}

} // namespace

int audit_gather_error_line(bs_info_rec *table, char *line, GPtrArray *plain)
{
    audit_kv kv(line);
    AUDIT_LOG(0, "process_audit_report: AUDIT_EVNT_TASK_INFO_ERR");
    bs_fate fate = BS_PLAIN;
    if (kv.text) {
        decompose_record(kv.text, &kv.list);
        fate = bs_gather_line(table, kv);
    }
    if (fate == BS_GATHERED) {
        free(line);
        return 0;
    }
    // The aborting reader releases the plain group, and the line copy with it.
    g_ptr_array_add(plain, line);
    return fate == BS_ABORT ? -1 : 0;
}

namespace {

// A line of the plain group while the bay table exists: the bay whose name its Bay gives, and
// its BadSects as an element, when it has both; else it stays a line of the plain group.
struct bs_leftover {
    const char *line;
    int bay = -1;
    std::string elem;
};

std::vector<bs_leftover> bs_place_leftovers(const bs_info_rec *table, const GPtrArray *plain)
{
    std::vector<bs_leftover> out;
    for (guint j = 0; plain && j < plain->len; j++) {
        bs_leftover left{static_cast<const char *>(g_ptr_array_index(plain, j)), -1, {}};
        audit_kv kv(left.line);
        if (kv.text) decompose_record(kv.text, &kv.list);
        const char *bay = kv.text ? kv.get("Bay") : nullptr;
        const char *sects = kv.text ? kv.get("BadSects") : nullptr;
        char name[128];
        audit_copy_text(name, bay ? bay : "");
        for (int i = 0; bay && sects && *name && i < table->nbays && i < table->made; i++) {
            if (!table->bays[i] || strcmp(table->bays[i]->bay_name, name) != 0) continue;
            left.bay = i;
            left.elem = "7|{[BadSects=" + std::string(sects) + "]}";
            if (left.elem.size() > static_cast<size_t>(AUDIT_LINE_MAX))
                left.elem.resize(static_cast<size_t>(AUDIT_LINE_MAX));
            AUDIT_LOG(4, "generate_report: a bad-sector line of bay %s that could not be gathered "
                         "is written in its bay's entry", name);
            break;
        }
        if (left.bay < 0)
            AUDIT_LOG(4, "generate_report: a bad-sector line that could not be gathered is written "
                         "in the ErrorInfo group before the bay table");
        out.push_back(std::move(left));
    }
    return out;
}

} // namespace

int audit_write_error_info(xmlTextWriterPtr writer, const bs_info_rec *table,
                           const GPtrArray *plain)
{
    const std::vector<bs_leftover> leftovers = bs_place_leftovers(table, plain);
    bool unplaced = false;
    for (const bs_leftover &l : leftovers) unplaced |= l.bay < 0;
    if (unplaced) {
        if (audit_report_start_record(writer, "ErrorInfo") < 0) return -1;
        for (const bs_leftover &l : leftovers)
            if (l.bay < 0) process_audit_record(const_cast<char *>(l.line), writer);
        if (audit_report_end_record(writer) < 0) return -1;
    }
    if (audit_report_start_record(writer, "ErrorInfo") < 0) return -1;
    static const bad_bay_rec empty_bay{};
    for (int i = 0; i < table->nbays; i++) {
        const bad_bay_rec *bay = i < table->made && table->bays[i] ? table->bays[i] : &empty_bay;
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
        for (int k = 0; bay->lines && k < nslots && k < static_cast<int>(bay->lines->len); k++)
            process_audit_record(g_ptr_array_index(bay->lines, k), writer);
        // Then the bay's sectors from lines that could not be gathered, in line order.
        for (const bs_leftover &l : leftovers)
            if (l.bay == i) process_audit_record(const_cast<char *>(l.elem.c_str()), writer);
        if (audit_report_end_record(writer) < 0) return -1;
    }
    if (audit_report_end_record(writer) < 0) return -1;
    return 0;
}

void audit_free_bs_info(bs_info_rec *table)
{
    if (!table) return;
    for (int i = 0; i < table->made; i++) {
        bad_bay_rec *bay = table->bays[i];
        if (!bay) continue;
        if (bay->lines) g_ptr_array_free(bay->lines, TRUE);
        free(bay);
    }
    free(table->bays);
    table->bays = nullptr;
    table->made = 0;
    table->nbays = -1;
}
