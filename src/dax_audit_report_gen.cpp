// Report generation entry: reads a finished trecord into the destination and bay tables and
// counts the lines of the other report groups, writes the AuditReport document (reading the
// trecord again for each of those groups, so that memory does not follow its length), then
// finishes the report (digest, signature file, renderings). Owns every line copy, group array
// and table of one call until the call releases them.
#include "audit_xml.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_tsa.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "dax_audit_catalogue.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_audit_worker.h"
#include "dax_common.h"
#include "handles.h"

void audit_free_elem(gpointer elem) { free(elem); }

uint64_t AUDIT_REPORT_BUDGET_FACTOR = 64;
audit_report_budget *audit_current_budget = nullptr;

uint64_t audit_report_budget::allowed() const
{
    return AUDIT_REPORT_BUDGET_FACTOR * input + AUDIT_REPORT_BUDGET_FLOOR;
}

namespace {

audit_report_progress_fn report_progress = nullptr;

void audit_progress(audit_report_stage stage, long count)
{
    if (report_progress) report_progress(stage, count);
}

// Everything the reading builds; released in one place whether the call finishes or aborts.
struct report_state {
    // The lines of the groups gathered into the tables (bad sectors, segments); the other
    // groups are read again from the trecord, one group at a time, as they are written.
    GPtrArray *groups[AUDIT_NUM_GROUPS] = {};
    long count[AUDIT_NUM_GROUPS] = {};    // lines of each group
    size_t last_len[AUDIT_NUM_GROUPS] = {}; // length of a re-read group's last line copy
    FILE *trecord = nullptr;              // the trecord, open for the re-reading passes
    const char *trecord_path = nullptr;
    uint64_t trecord_bytes = 0;
    audit_seg_table seg;
    bs_info_rec bs;
    long lines_cut = 0;

    report_state() = default;
    report_state(const report_state &) = delete;
    report_state &operator=(const report_state &) = delete;
    ~report_state()
    {
        for (GPtrArray *&g : groups) {
            if (g) g_ptr_array_free(g, TRUE);
            g = nullptr;
        }
        audit_free_seg_table(&seg);
        audit_free_bs_info(&bs);
    }
};

// A line copy sized to its text: at most AUDIT_LINE_MAX characters, always terminated.
char *audit_line_copy(const char *line, size_t len)
{
    size_t n = std::min(len, static_cast<size_t>(AUDIT_LINE_MAX));
    auto *copy = static_cast<char *>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, line, n);
    copy[n] = '\0';
    return copy;
}

// Appends a continuation to the last copy of a group, cut where a 1024-byte copy would end.
// 0, or -ENOMEM (the copy is then unchanged).
int audit_join_line(GPtrArray *group, const char *text, size_t len)
{
    auto *last = static_cast<char *>(g_ptr_array_index(group, group->len - 1));
    size_t have = strlen(last);
    if (have >= static_cast<size_t>(AUDIT_LINE_MAX)) return 0;
    size_t add = std::min(len, AUDIT_LINE_MAX - have);
    if (add == 0) return 0;
    auto *grown = static_cast<char *>(realloc(last, have + add + 1));
    if (!grown) return -ENOMEM;
    memcpy(grown + have, text, add);
    grown[have + add] = '\0';
    group->pdata[group->len - 1] = grown;
    return 0;
}

// The leading base-10 number of a line as a 32-bit value (out-of-range values saturate; they
// are outside the catalogue either way).
int audit_line_number(const char *line)
{
    long v = strtol(line, nullptr, 10);
    return static_cast<int>(std::clamp(v, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}

// The length of a line's text without its line end: what must fit for the line to stay whole.
size_t audit_text_len(const char *line, size_t len)
{
    return len > 0 && line[len - 1] == '\n' ? len - 1 : len;
}

// Whether the lines of a group are kept while the trecord is read: those gathered into the
// bay and destination tables (and the ones the tables turn away). The other groups are only
// counted, and read again from the trecord, one group at a time, as they are written.
bool audit_group_is_held(int g)
{
    return g == AUDIT_GROUP_ERROR_INFO || g == AUDIT_GROUP_SEGMENT_INFO;
}

// One line of the trecord as the reading sees it: a line of a group, or a continuation of the
// last line of the group of the last continued event (group -1 when there is none).
struct trecord_line {
    const char *text;
    size_t len;
    int number;         // the line's event (-1 unnumbered)
    int group;          // the group of the line, or of the line it continues; -1: none
    bool continuation;
};

// A forward reader of the trecord's lines, as every pass over it reads them.
class trecord_reader {
public:
    trecord_reader(FILE *fp, const char *path) : fp_(fp), path_(path) {}
    trecord_reader(const trecord_reader &) = delete;
    trecord_reader &operator=(const trecord_reader &) = delete;
    ~trecord_reader() { free(buf_); }

    // The next line: 1, 0 at the end, -1 on a read failure (logged).
    int next(trecord_line *line)
    {
        errno = 0;
        ssize_t got = getline(&buf_, &cap_, fp_);
        if (got < 0) {
            if (ferror(fp_) || (errno != 0 && !feof(fp_))) {
                if (errno == ENOMEM) {
                    AUDIT_LOG(4, "process_audit_report: %s", audit_out_of_memory_text().c_str());
                } else {
                    AUDIT_LOG(4, "process_audit_report: failed to read '%s' - %d", path_, errno);
                }
                return -1;
            }
            return 0;
        }
        // A NUL inside a line ends its text, as it would for any copy of a C string.
        line->text = buf_;
        line->len = strnlen(buf_, static_cast<size_t>(got));
        int number = audit_line_number(buf_);
        // A line without a number reads as 0 too: only "0 -" at its very start is a start line.
        bool typed = number != 0 ||
                     (isdigit(static_cast<unsigned char>(buf_[0])) && buf_[1] == ' ' && buf_[2] == '-');
        if (!typed)
            number = -1;
        else if (audit_event_is_continued(number))
            last_evt_ = number;
        line->number = number;
        line->group = typed ? audit_event_group(number) : -1;
        // 8, 13, 20, numbers above 21, negative numbers and unnumbered lines have no group.
        line->continuation = line->group < 0;
        if (line->continuation) line->group = last_evt_ < 0 ? -1 : audit_event_group(last_evt_);
        return 1;
    }

private:
    FILE *fp_;
    const char *path_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    int last_evt_ = -1;
};

// A continuation: joined to the last copy of its group, or dropped when there is none. Of a
// group that is read again later, only the length the joined copy would have is kept. 0, or
// -1 when the join cannot be allocated.
int audit_continue_line(report_state &st, const trecord_line &line)
{
    AUDIT_LOG(0, "process_audit_report: '%d' is not a valid event_id", line.number);
    int g = line.group;
    if (g < 0 || st.count[g] == 0) return 0;
    size_t text = audit_text_len(line.text, line.len);
    if (!audit_group_is_held(g)) {
        size_t have = st.last_len[g];
        if (have + text > static_cast<size_t>(AUDIT_LINE_MAX)) st.lines_cut++;
        if (have < static_cast<size_t>(AUDIT_LINE_MAX))
            st.last_len[g] = have + std::min(line.len, AUDIT_LINE_MAX - have);
        return 0;
    }
    if (st.groups[g]->len == 0) return 0;
    const auto *last = static_cast<char *>(g_ptr_array_index(st.groups[g], st.groups[g]->len - 1));
    if (strlen(last) + text > static_cast<size_t>(AUDIT_LINE_MAX)) st.lines_cut++;
    if (audit_join_line(st.groups[g], line.text, line.len) < 0) {
        AUDIT_LOG(4, "process_audit_report: %s", audit_out_of_memory_text().c_str());
        return -1;
    }
    return 0;
}

// Files one line of a catalogued event: a line of a held group as a copy into the table that
// gathers its event or into its group; a line of another group is counted. 0, or -1 when the
// reading must abort.
int audit_file_line(report_state &st, const trecord_line &line)
{
    int g = line.group, event = line.number;
    if (audit_text_len(line.text, line.len) > static_cast<size_t>(AUDIT_LINE_MAX)) st.lines_cut++;
    if (event == AUDIT_EVNT_TASK_START || event == AUDIT_EVNT_TASK_END)
        AUDIT_LOG(0,
                  "process_audit_report: event_id = %d "
                  "(AUDIT_EVNT_TASK_END/AUDIT_EVNT_TASK_START)",
                  event);
    st.count[g]++;
    if (!audit_group_is_held(g)) {
        st.last_len[g] = std::min(line.len, static_cast<size_t>(AUDIT_LINE_MAX));
        return 0;
    }
    char *copy = audit_line_copy(line.text, line.len);
    if (!copy) {
        AUDIT_LOG(4, "process_audit_report: %s", audit_out_of_memory_text().c_str());
        return -1;
    }
    GPtrArray *group = st.groups[g];
    switch (audit_event_gatherer(event)) {
    case AUDIT_GATHER_BAYS:
        return audit_gather_error_line(&st.bs, copy, group);
    case AUDIT_GATHER_DESTINATIONS:
        audit_file_segment_line(&st.seg, copy, group);
        return 0;
    case AUDIT_GATHER_NONE:
        break;
    }
    g_ptr_array_add(group, copy);
    return 0;
}

// The lines of the trecord that hold anything: the most destinations, bays or line slots that
// a count in it may announce, so that the tables and the sections written from them stay in
// proportion to the trecord. The stream is left at its start; *bytes gets its size.
int audit_count_lines(FILE *fp, uint64_t *bytes)
{
    char block[64 * 1024];
    long lines = 0;
    bool filled = false; // the current line holds a character
    size_t got;
    *bytes = 0;
    while ((got = fread(block, 1, sizeof block, fp)) > 0) {
        *bytes += got;
        for (size_t i = 0; i < got; i++) {
            if (block[i] != '\n') {
                filled = true;
            } else if (filled) {
                lines++;
                filled = false;
            }
        }
    }
    if (filled) lines++;
    rewind(fp);
    return static_cast<int>(std::min<long>(lines, INT_MAX));
}

// Reads the trecord into the tables and the held groups, and counts the others. 0 at its end;
// -1 on an abort (logged).
int audit_read_trecord(FILE *fp, const char *path, report_state &st)
{
    for (GPtrArray *&g : st.groups) {
        g = g_ptr_array_new();
        g_ptr_array_set_free_func(g, audit_free_elem);
    }
    trecord_reader reader(fp, path);
    trecord_line line{};
    int result = 0;
    long nread = 0;
    for (;; nread++) {
        if (nread % 1024 == 0) audit_progress(AUDIT_STAGE_READING, nread);
        int got = reader.next(&line);
        if (got <= 0) {
            result = got;
            break;
        }
        if ((line.continuation ? audit_continue_line(st, line) : audit_file_line(st, line)) < 0) {
            result = -1;
            break;
        }
    }
    audit_progress(AUDIT_STAGE_READING, nread);
    return result;
}

// The line copies of one group that is not held, read again from the trecord and handed to
// visit one at a time, each once its continuations are joined. false when the trecord cannot
// be read again or a copy cannot be made (logged).
bool audit_visit_trecord_group(report_state &st, int g, GFunc visit, xmlTextWriterPtr w,
                               long *merged)
{
    if (fseeko(st.trecord, 0, SEEK_SET) != 0) {
        AUDIT_LOG(4, "process_audit_report: failed to read '%s' - %d", st.trecord_path, errno);
        return false;
    }
    trecord_reader reader(st.trecord, st.trecord_path);
    // The line being made: a group of one copy, so that a continuation joins as when held.
    GPtrArray *pending = g_ptr_array_new_with_free_func(audit_free_elem);
    auto flush = [&] {
        if (pending->len == 0) return;
        visit(g_ptr_array_index(pending, 0), w);
        g_ptr_array_set_size(pending, 0);
        if (merged) audit_progress(AUDIT_STAGE_MERGING, ++*merged);
    };
    trecord_line line{};
    bool ok = true;
    int got;
    while (ok && (got = reader.next(&line)) > 0) {
        if (line.group != g) continue;
        if (line.continuation) {
            if (pending->len > 0 && audit_join_line(pending, line.text, line.len) < 0) ok = false;
            continue;
        }
        flush();
        char *copy = audit_line_copy(line.text, line.len);
        if (copy)
            g_ptr_array_add(pending, copy);
        else
            ok = false;
    }
    if (!ok) AUDIT_LOG(4, "process_audit_report: %s", audit_out_of_memory_text().c_str());
    if (ok && got < 0) ok = false;
    if (ok) flush();
    g_ptr_array_free(pending, TRUE);
    return ok;
}

// Puts a file made in a temporary file in place; a failure is logged with the step.
bool audit_commit(audit_temp_file &out, const std::string &target)
{
    int rc = out.commit();
    if (rc < 0)
        AUDIT_LOG(4, "process_audit_report: failed to %s '%s' - %d", out.failed_step(),
                  target.c_str(), -rc);
    return rc == 0;
}

// The lines of a group outside the tables.
long audit_group_lines(const report_state &st, int g)
{
    return audit_group_is_held(g) ? st.groups[g]->len : st.count[g];
}

bool audit_group_is_plain(const report_state &st, int g)
{
    if (audit_group_lines(st, g) == 0) return false;
    if (g == AUDIT_GROUP_FILE_INFO || g == AUDIT_GROUP_PUSH_INFO) return false;
    if (g == AUDIT_GROUP_ERROR_INFO && st.bs.nbays > 0) return false;
    if (g == AUDIT_GROUP_SEGMENT_INFO && st.seg.num_dst > 0) return false;
    return true;
}

// Each line copy of a group handed to visit, from the group when it is held, else from the
// trecord; the side-file merges count as they go. false when the trecord could not be read.
bool audit_visit_group(report_state &st, int g, GFunc visit, xmlTextWriterPtr w, long *merged)
{
    if (!audit_group_is_held(g)) return audit_visit_trecord_group(st, g, visit, w, merged);
    GPtrArray *lines = st.groups[g];
    for (guint i = 0; i < lines->len; i++) {
        visit(g_ptr_array_index(lines, i), w);
        if (merged) audit_progress(AUDIT_STAGE_MERGING, ++*merged);
    }
    return true;
}

// One element around a group, each line copy handed to visit. false after a writer failure.
bool audit_write_group(xmlTextWriterPtr w, report_state &st, int g, GFunc visit,
                       const char *open_failure, long *merged = nullptr)
{
    if (xmlTextWriterStartElement(w, BAD_CAST audit_group_names[g]) < 0) {
        AUDIT_LOG(4, "%s", open_failure);
        return false;
    }
    if (!audit_visit_group(st, g, visit, w, merged)) return false;
    return audit_report_end_record(w) == 0;
}

// The body of the document inside AuditReport. false at the first writer failure.
bool audit_write_sections(xmlTextWriterPtr w, report_state &st)
{
    static const char open_failure[] = "generate_report: Failed to write record opening element";
    long written = 0, merged = 0;
    audit_progress(AUDIT_STAGE_WRITING, written);
    for (int g = 0; g < AUDIT_GROUP_ACCESS_ERRORS; g++) {
        if (!audit_group_is_plain(st, g)) continue;
        if (!audit_write_group(w, st, g, process_audit_record, open_failure)) return false;
        audit_progress(AUDIT_STAGE_WRITING, written += audit_group_lines(st, g));
    }
    if (st.seg.num_dst > 0 && audit_write_segment_info(w, &st.seg) < 0) return false;
    if (audit_group_lines(st, AUDIT_GROUP_FILE_INFO) > 0 &&
        !audit_write_group(w, st, AUDIT_GROUP_FILE_INFO, audit_pull_file_info_records,
                           open_failure, &merged))
        return false;
    if (audit_group_lines(st, AUDIT_GROUP_ACCESS_ERRORS) > 0 &&
        !audit_write_group(w, st, AUDIT_GROUP_ACCESS_ERRORS, audit_pull_file_err_info_records,
                           "generate_report: Failed to write AccessErrors record opening element",
                           &merged))
        return false;
    if (audit_group_lines(st, AUDIT_GROUP_PUSH_INFO) > 0 &&
        !audit_visit_group(st, AUDIT_GROUP_PUSH_INFO, audit_pull_push_info_records, w, &merged))
        return false;
    if (st.bs.nbays > 0 &&
        audit_write_error_info(w, &st.bs, st.groups[AUDIT_GROUP_ERROR_INFO]) < 0)
        return false;
    return true;
}

// The report's file: every byte the writer hands on is counted against the budget, and
// digested on its way to the file.
struct report_output {
    audit_temp_file *file;
    audit_report_budget *budget;
};

int report_output_write(void *ctx, const char *data, int len)
{
    auto *out = static_cast<report_output *>(ctx);
    if (out->file->write(data, static_cast<size_t>(len)) < 0) return -1;
    out->budget->written += static_cast<uint64_t>(len);
    return len;
}

int report_output_close(void *) { return 0; } // the temporary file owns the descriptor

// A file of the report whose directory, one of the daemon's own, was found replaced by a link.
void audit_log_linked_dir(const char *who, const std::string &target)
{
    std::string dir = target.substr(0, target.rfind('/'));
    AUDIT_LOG(4, "%s: '%s' refused: the directory '%s' is a symbolic link, not followed", who,
              target.c_str(), dir.c_str());
}

// The document writer. The report is written to a temporary file and put in place only when
// it was completed and closed: a report that stopped half way (a full disk) never takes its
// final name, where the empty reservation stays. true when the report is in place; *digest
// then holds the digests of its bytes.
bool generate_report(const std::string &path, report_state &st, audit_file_digest *digest)
{
    audit_temp_file out;
    xml_writer_ptr writer;
    audit_report_budget budget;
    budget.input = st.trecord_bytes;
    report_output sink{&out, &budget};
    int opened = out.open(path.c_str(), 0666, AUDIT_FS_OWN_DIR | AUDIT_FS_DIGEST);
    if (opened == -ELOOP) audit_log_linked_dir("generate_report", path);
    if (opened == 0) {
        xmlOutputBufferPtr buf =
            xmlOutputBufferCreateIO(report_output_write, report_output_close, &sink, nullptr);
        writer.reset(buf ? xmlNewTextWriter(buf) : nullptr);
        if (buf && !writer) xmlOutputBufferClose(buf);
    }
    if (!writer) {
        AUDIT_LOG(4, "generate_report: Failed to create the xmlTextWriterPtr");
        return false;
    }
    xmlTextWriterPtr w = writer.get();
    bool complete = false;
    audit_current_budget = &budget;
    const std::string stamp = audit_tsa_report_note();
    if (xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) < 0) {
        AUDIT_LOG(4, "generate_report: Failed to write xml header");
    } else if (!stamp.empty() &&
               xmlTextWriterWritePI(w, BAD_CAST AUDIT_TSA_REPORT_PI, BAD_CAST stamp.c_str()) < 0) {
        AUDIT_LOG(4, "generate_report: Failed to write xml header");
    } else if (xmlTextWriterStartElement(w, BAD_CAST "AuditReport") < 0) {
        AUDIT_LOG(4, "generate_report: Failed to write report opening element");
    } else if (!audit_write_sections(w, st)) {
        // the section logged its failure; the document stops here
    } else if (xmlTextWriterEndElement(w) < 0) {
        AUDIT_LOG(4, "generate_report: Failed to close report opening element");
    } else if (xmlTextWriterEndDocument(w) < 0 || xmlTextWriterFlush(w) < 0) {
        // A write the file system refused (a full disk) shows up here at the latest.
        AUDIT_LOG(4, "generate_report: Failed to close xml report");
    } else {
        complete = true;
    }
    writer.reset();
    audit_current_budget = nullptr;
    if (!complete || !audit_commit(out, path)) return false;
    *digest = *out.digest();
    return true;
}

// A rendering made into a temporary file and put in place only when the renderer succeeded.
// The renderer writes by path, past our writer: its bytes are digested from the temporary
// file, once, before it takes its name.
template <typename Render>
bool audit_render(const std::string &target, unsigned char *sha256, Render render)
{
    audit_temp_file out;
    // Renderings are read by the examiner and copied to destinations like the report itself.
    int rc = out.open(target.c_str(), 0644, AUDIT_FS_EXACT_MODE | AUDIT_FS_OWN_DIR);
    if (rc == -ELOOP) {
        audit_log_linked_dir("process_audit_report", target);
        return false;
    }
    if (rc < 0) {
        AUDIT_LOG(4, "process_audit_report: failed to %s for '%s' - %d", out.failed_step(),
                  target.c_str(), -rc);
        return false;
    }
    if (render(out.path().c_str()) != 0) return false;
    if (int r = out.sha256_of_contents(sha256); r < 0) {
        AUDIT_LOG(4, "process_audit_report: cannot digest '%s' - %d", target.c_str(), -r);
        return false;
    }
    return audit_commit(out, target);
}

// Digest, signature file, renderings.
void audit_finish_report(audit_rec *rec, const audit_report_paths &paths,
                         audit_report_outcome &outcome)
{
    audit_progress(AUDIT_STAGE_SIGNING, 0);
    // The MD5 was taken as the report was written: the report is not read again for it.
    audit_copy_text(rec->sign_path, paths.sign.c_str());
    if (audit_sign_report_file(paths.sign.c_str(), outcome.digest[AUDIT_REPORT_XML].md5,
                               outcome.digest[AUDIT_REPORT_SIGNATURE].sha256) != 0) {
        AUDIT_LOG(4, "failed to generate signature");
        const char *why = audit_signing_key_problem();
        AUDIT_LOG(4, "process_audit_report: '%s' stays unsigned%s%s", paths.xml.c_str(),
                  why ? ": " : "", why ? why : "");
    } else {
        outcome.signed_ok = true;
    }
    audit_render_report(paths, outcome);
}

} // namespace

void audit_render_report(const audit_report_paths &paths, audit_report_outcome &outcome)
{
    // The renderers read the files in place: the HTML finds the signature file beside the
    // report, the PDF is laid out from the HTML file and named after it.
    std::string xslt = audit_path(AUDIT_XSLT_LINK);
    audit_progress(AUDIT_STAGE_HTML, 0);
    outcome.html =
        audit_render(paths.html, outcome.digest[AUDIT_REPORT_HTML].sha256, [&](const char *out) {
            return generate_report_html(xslt.c_str(), paths.xml.c_str(), out);
        });
    audit_progress(AUDIT_STAGE_PDF, 0);
    outcome.pdf =
        audit_render(paths.pdf, outcome.digest[AUDIT_REPORT_PDF].sha256, [&](const char *out) {
            return generate_report_pdf(paths.html.c_str(), out);
        });
}

void audit_set_report_progress(audit_report_progress_fn fn) { report_progress = fn; }

bool audit_report_outcome::made(audit_report_role role) const
{
    switch (role) {
    case AUDIT_REPORT_XML: return written;
    case AUDIT_REPORT_SIGNATURE: return written && signed_ok;
    case AUDIT_REPORT_HTML: return written && html;
    case AUDIT_REPORT_PDF: return written && pdf;
    default: return false;
    }
}

int process_audit_report(audit_rec *rec, const audit_report_paths &paths,
                         audit_report_outcome *outcome)
{
    audit_report_outcome done;
    // The library's messages about the report, its side files and its renderings are bounded.
    audit_xml_scope messages("process_audit_report", rec->path, AUDIT_XML_REPORT_MESSAGES);
    file_ptr fp(fopen(rec->path, "re"));
    // Whatever an earlier report of this process merged and left is not this report's.
    audit_side_files_settle(false);
    audit_side_files_defer();
    if (!fp) {
        AUDIT_LOG(4, "process_audit_report: failed to open '%s' - %d", rec->path, errno);
        audit_side_files_settle(false);
        if (outcome) *outcome = done;
        return -1;
    }
    {
        // The groups and tables are released once the document is written.
        report_state st;
        st.seg.line_bound = st.bs.line_bound = audit_count_lines(fp.get(), &st.trecord_bytes);
        int read = audit_read_trecord(fp.get(), rec->path, st);
        if (read < 0) {
            audit_side_files_settle(false);
            if (outcome) *outcome = done;
            return -1;
        }
        done.lines_cut = st.lines_cut;
        st.trecord = fp.get();
        st.trecord_path = rec->path;
        done.written = generate_report(paths.xml, st, &done.digest[AUDIT_REPORT_XML]);
    }
    fp.reset();
    // Only a report in place is signed and rendered: the empty reservation is no report.
    if (done.written) audit_finish_report(rec, paths, done);
    audit_side_files_settle(done.written && done.signed_ok);
    if (outcome) *outcome = done;
    return 0;
}
