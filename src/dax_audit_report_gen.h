// Report generation: the trecord reader and grouping, the record element writer, the
// destination (segment) and bay (bad-sector) tables, the side-file merges, the document
// writer and report finishing.
#pragma once

#include <glib.h>

#include <climits>
#include <cstdint>
#include <libxml/xmlwriter.h>

#include "audit_crypto.h"
#include "dax_audit.h"
#include "dax_audit_report_set.h"
#include "dax_audit_utils.h"

// What became of each step of one report, for callers that need more than the 0/-1 result
// (the CLI's exit status).
struct audit_report_outcome {
    bool written = false;   // the document was completed, synced and renamed into place
    bool signed_ok = false; // digest and signature file made
    bool html = false;      // rendering results
    bool pdf = false;
    long lines_cut = 0;     // trecord lines whose text did not fit a line copy (AUDIT_LINE_MAX)
    // What each file made holds, taken as it was written: the MD5 (of the XML, for its
    // signature) and the SHA-256 (for the manifests and the checks of the copies).
    audit_file_digest digest[AUDIT_REPORT_FILES];
    // Whether the file of a role was made by this report.
    bool made(audit_report_role role) const;
};

// The stages of one report as a caller that shows progress sees them.
enum audit_report_stage {
    AUDIT_STAGE_READING, // count: trecord lines read
    AUDIT_STAGE_WRITING, // count: grouped lines written
    AUDIT_STAGE_MERGING, // count: side files merged
    AUDIT_STAGE_SIGNING,
    AUDIT_STAGE_HTML,
    AUDIT_STAGE_PDF,
};
// Called on the generating thread as a stage begins and as its count grows; null (the
// default): no calls. The daemon shows none; `daxaudit report` draws a progress line.
using audit_report_progress_fn = void (*)(audit_report_stage stage, long count);
void audit_set_report_progress(audit_report_progress_fn fn);

// Reads the closed trecord that rec->path names and writes the report files at paths: the
// XML report, its signature file (rec->sign_path then names it) and the renderings, each only
// once the one before it is in place. 0 once the trecord was read to its end; -1 when it could
// not be opened or read (no report written). rec->path keeps naming the trecord.
int process_audit_report(audit_rec *rec, const audit_report_paths &paths,
                         audit_report_outcome *outcome = nullptr);

// The renderings of the report in place at paths: html/NAME.html from the XML with the unit's
// stylesheet, then pdf/NAME.pdf from the HTML, each put in place only when made; outcome.html
// and outcome.pdf say which were, with their SHA-256. The last step of a report, and what
// `daxaudit render` runs on a finished one.
void audit_render_report(const audit_report_paths &paths, audit_report_outcome &outcome);

// Element free function of every pointer array of report generation.
void audit_free_elem(gpointer elem);

// Longest text a line copy holds; longer lines are cut.
constexpr int AUDIT_LINE_MAX = 1023;

// Record element writer: one trecord line (user data: the report's xmlTextWriterPtr).
void process_audit_record(gpointer line, gpointer writer);
// Visitor context of write_audit_record.
struct audit_record_ctx {
    xmlTextWriterPtr writer;
    int mode; // 0: element mode, 1: attribute mode
};
// One pair of a decomposed line, as an element (mode 0) or an attribute (mode 1).
void write_audit_record(const char *key, const char *value, const audit_record_ctx *ctx);

// The output allowance of the report being written: AUDIT_REPORT_BUDGET_FACTOR times the bytes
// of its inputs (the trecord, and each side file as it is read) plus AUDIT_REPORT_BUDGET_FLOOR.
// A merge that finds it spent stops where it is, ends what it opened and says so; later side
// files are left unread in place. Whatever else the report holds is bounded by the trecord.
struct audit_report_budget {
    uint64_t input = 0;   // bytes read from the inputs
    uint64_t written = 0; // bytes of the document handed to its file
    bool logged = false;  // the stop was logged
    uint64_t allowed() const;
    bool spent() const { return written > allowed(); }
};
constexpr uint64_t AUDIT_REPORT_BUDGET_FLOOR = 1 << 20;
extern uint64_t AUDIT_REPORT_BUDGET_FACTOR; // 64; lowered by tests only
// The budget of the report being written, null outside the document writer.
extern audit_report_budget *audit_current_budget;

// Side-file merges: one trecord line each (user data: the report's xmlTextWriterPtr).
void audit_pull_file_info_records(gpointer line, gpointer writer);
void audit_pull_file_err_info_records(gpointer line, gpointer writer);
void audit_pull_push_info_records(gpointer line, gpointer writer);
// Inside a report's generation, the side files merged into it are removed only once it is in
// place and signed (settle with remove true): a report that is not finished is made again from
// its trecord and the same side files. With remove false they stay where they are. Either way
// the list is emptied and merges remove their side files at once again, as outside a report.
void audit_side_files_defer();
void audit_side_files_settle(bool remove);

// Destination table of segment lines. The table is as long as the first line's NumDst says
// (grown by lines that find no slot), but memory follows the lines that arrive: slot entries
// are made up to the highest slot a line was filed in, and a slot that never received a line
// is written from an all-zero record. A count above line_bound is taken as line_bound.
struct seg_info_rec {
    char dst_path[256];
    char unique_id[128];
    char filesystem[32];
    char serial_no[128];
    int used;
};
struct audit_seg_table {
    int num_dst = -1;                  // -1 unset; 0 or less: no table
    int cur_dst = 0;
    int made = 0;                      // entries of seg_recs and seg_lines allocated
    seg_info_rec **seg_recs = nullptr; // made entries; null until the slot is filed
    GPtrArray **seg_lines = nullptr;   // made entries of line copies; null likewise
    int line_bound = INT_MAX;          // most destinations a count may announce
    bool bound_logged = false;         // a count above the bound was logged
};
// Files one segment line copy (ownership passes in): kept in the table or appended to plain.
void audit_file_segment_line(audit_seg_table *table, char *line, GPtrArray *plain);
// Grows the table by one slot at its end. 0 or -1.
int audit_reallocate_seg_info(audit_seg_table *table);
// Writes the SegmentInfo section. 0, or -1 after a writer failure (the document stops).
int audit_write_segment_info(xmlTextWriterPtr writer, const audit_seg_table *table);
void audit_free_seg_table(audit_seg_table *table);

// Bay table of bad-sector lines. As for destinations, the bay count only sets the table's
// length: a bay record is made when a line names the bay, and a bay's elements are kept in
// one array that grows by the lines that arrive, of which the first nslots are the bay's line
// slots. Counts above line_bound are taken as line_bound.
struct bad_bay_rec {
    GPtrArray *lines;  // one element per gathered line, in line order (null until the first)
    int nslots;        // how many line slots the bay has (its first BadBayLinesNo)
    char bay_name[128];
    char err_type[128];
    char complete[128];
    int nbadsects;
    int nlines;
    int lines_ready;
    int next_line;
};
struct bs_info_rec {
    int nbays = -1; // -1 unset; 0: no bay table
    int made = 0;   // entries of bays allocated
    bad_bay_rec **bays = nullptr; // made entries; null until a line names the bay
    int line_bound = INT_MAX;     // most bays or line slots a count may announce
    bool bays_logged = false;     // a bay count above the bound was logged
    bool slots_logged = false;    // a line-slot count above the bound was logged
};
// Gathers one error line copy (ownership passes in): kept as an element in a bay, or the copy
// is appended to plain. 0, or -1 when the reading must abort (an element cannot be allocated).
int audit_gather_error_line(bs_info_rec *table, char *line, GPtrArray *plain);
// Writes the ErrorInfo section, and before it, as a plain ErrorInfo group, the lines of plain
// (the error lines that could not be gathered; may be null) whose sectors no bay's entry takes.
// 0, or -1 after a writer failure (the document stops).
int audit_write_error_info(xmlTextWriterPtr writer, const bs_info_rec *table,
                           const GPtrArray *plain);
void audit_free_bs_info(bs_info_rec *table);

// A count field of a trecord line, taken at most as bound: a larger count is logged once per
// key and report at level 4 and the bound is returned. *logged remembers the line was logged.
int audit_bounded_count(const char *key, int count, int bound, bool *logged);
