// The task-end job: the trecord and its destinations forced to storage; generation and
// finishing through process_audit_report, which hands back the digests of each file as it was
// written; the report area's manifest and ledger line from them; the durable copies of the
// report's files to every destination prefix of the task, each checked against its digest, with
// the destination's manifest (the prefixes are released and the list emptied); then the removal
// of the trecord. Owns the order of these steps.
#include "dax_audit_task_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit_destinations.h"
#include "dax_audit_manifest.h"
#include "dax_audit_recovery.h"
#include "dax_audit_status.h"
#include "dax_audit_tsa.h"
#include "handles.h"

namespace {

// The trail goes to storage before anything is built from it: the report replaces the trecord,
// and a power cut while the report is being written must find one of the two whole. Staging
// never forces a line, nor the staging area its names. The destination file goes too, so that a
// restart still delivers; one sync of the trecord's directory makes both names last.
void audit_force_trecord(const char *trecord)
{
    const std::string path = trecord;
    const std::string dst = audit_dst_file_of(trecord);
    const char *failed = nullptr;
    int err = 0;
    // The destinations first: a trecord on storage with its end but without them would be
    // finished after a power cut and delivered nowhere.
    for (const std::string &file : {dst, path}) {
        unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // A missing file is no loss here: there are no destinations, or the reading says so.
        if (fd && fsync(fd.get()) != 0) {
            failed = file == path ? "trecord" : "destination file";
            err = errno;
            break;
        }
    }
    if (!failed) {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : path.substr(0, slash);
        unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d || (fsync(d.get()) != 0 && errno != EINVAL)) {
            failed = "directory";
            err = errno;
        }
    }
    if (failed)
        AUDIT_LOG(4, "audit_task_end: the %s of trecord <%s> was not forced to storage: %s",
                  failed, trecord, strerror(err));
}

// Whether the destination prefix holds copies of another report: a file of the set under it
// that is not this report's (a final name is always whole: copies take it by a rename).
bool audit_prefix_taken(const std::string &prefix, const audit_report_outcome &made)
{
    for (int r = 0; r < AUDIT_REPORT_FILES; r++) {
        auto role = static_cast<audit_report_role>(r);
        const std::string file = audit_report_destination(role, prefix);
        // A guarded place is no report's copy: the copy there is refused and says why.
        if (audit_target_refused(file.c_str())) return false;
        // Only a regular file can be a copy; a link or anything else in its place is replaced
        // by the copy as ever, never followed.
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        unsigned char md[AUDIT_SHA256_LEN];
        int rc = audit_sha256_file(file.c_str(), md);
        if (rc == -ENOENT) continue;
        if (rc != 0 || !made.made(role) || memcmp(md, made.digest[r].sha256, sizeof md) != 0)
            return true;
    }
    std::string held;
    const std::string manifest = audit_report_destination(AUDIT_REPORT_MANIFEST, prefix);
    size_t slash = prefix.rfind('/');
    int rc = audit_read_small(AT_FDCWD, manifest.c_str(), AUDIT_MANIFEST_MAX, &held);
    return rc != -ENOENT &&
           (rc != 0 || held != audit_manifest_of(made, audit_report_destination,
                                                 slash == std::string::npos ? prefix
                                                                            : prefix.substr(slash + 1)));
}

// Where this report goes for the destination prefix: the prefix itself, unless it holds
// another report's copies; then the first free "PREFIX-N", so that nothing delivered earlier
// is replaced. "" when no name up to PREFIX-99 is free.
std::string audit_delivery_prefix(const char *prefix, const audit_report_outcome &made)
{
    if (!audit_prefix_taken(prefix, made)) return prefix;
    for (int n = 2; n < 100; n++) {
        std::string other = std::string(prefix) + "-" + std::to_string(n);
        if (!audit_prefix_taken(other, made)) {
            AUDIT_LOG(5, "audit_deliver_report: '%s' holds the copies of another report; they are "
                         "kept, and this report is delivered as '%s'",
                      prefix, other.c_str());
            return other;
        }
    }
    AUDIT_LOG(5, "audit_deliver_report: '%s' and '%s-2' to '%s-99' hold the copies of other "
                 "reports; they are kept, and nothing is delivered there",
              prefix, prefix, prefix);
    return "";
}

// The four copies to every destination, each to completion before the next, in the set's
// delivery order; a failed copy is logged with its reason and the others go on, and each
// destination gets one line saying how many of its files arrived. Only files this end made are
// copied, each checked against the digest taken as it was written: a file that was not made
// (or is empty) is never delivered in place of the report, and counts as a failed copy. The
// destination entries are released. Returns the number of copies that failed.
int audit_deliver_report(audit_rec *rec, const audit_report_paths &paths,
                         const audit_report_outcome &made, bool manifest_written,
                         std::vector<audit_status_delivery> *counts)
{
    int failed = 0;
    for (int i = 0; i < rec->ndst && i < AUDIT_MAX_DST; i++) {
        if (!rec->dst[i]) continue;
        const std::string prefix = audit_delivery_prefix(rec->dst[i], made);
        if (prefix.empty()) {
            failed += static_cast<int>(std::size(AUDIT_DELIVERY_ORDER));
            continue;
        }
        int delivered = 0;
        for (audit_report_role role : AUDIT_DELIVERY_ORDER) {
            const std::string source = paths.of(role);
            const std::string target = audit_report_destination(role, prefix);
            struct stat st;
            if (!made.made(role) || stat(source.c_str(), &st) != 0 || st.st_size == 0) {
                AUDIT_LOG(4, "audit_deliver_report: '%s' was not made; nothing copied to '%s'",
                          source.c_str(), target.c_str());
                failed++;
                continue;
            }
            std::string why;
            if (audit_copy_to_destination(source.c_str(), target.c_str(), &why,
                                          made.digest[role].sha256) < 0) {
                std::string what = "cp " + source + " " + target + ": " + why;
                AUDIT_LOG(4, "failed to run '%s'", what.c_str());
                failed++;
            } else {
                delivered++;
            }
        }
        // The destination's signed manifest, once its four files are there.
        int manifest_files = 0;
        if (manifest_written)
            audit_manifest_deliver(paths, made, prefix.c_str(), &manifest_files);
        delivered += manifest_files;
        // Every file a destination should hold, the manifest and its signature included; a
        // short count is for the operator to look at, a whole one is progress.
        const int expected = static_cast<int>(std::size(AUDIT_DELIVERY_ORDER)) + 2;
        AUDIT_LOG(delivered == expected ? 0 : 4, "delivered %d of %d files to %s", delivered,
                  expected, prefix.c_str());
        counts->push_back({prefix, delivered, expected});
    }
    audit_dst_clear(rec);
    return failed;
}

} // namespace

int audit_task_end_job(audit_rec *rec, const audit_report_paths &paths, unsigned steps,
                       audit_report_outcome *outcome)
{
    audit_force_trecord(rec->path);
    audit_report_outcome made;
    int result = 0;
    bool manifest_written = false, entered = false;
    // The ledger line that enters the report, as the ledger holds it: what leaves the unit
    // for the archive and the time-stamping authority.
    audit_ledger_entered line;
    if ((steps & AUDIT_END_KEEP_LEDGERED) && audit_report_ledgered(rec->name, paths, &made)) {
        // The trecord outlived its finished report (a stop or a power cut came before its
        // removal): the ledger already holds that report, and a second one under its name
        // would replace files the ledger vouches for.
        AUDIT_LOG(0, "audit_task_end: report '%s' of trecord <%s> is already finished and in "
                     "the ledger; it is delivered as it is",
                  rec->name, rec->path);
        manifest_written = entered = true;
        if (audit_ledger_find(paths.xml.substr(0, paths.xml.rfind('/')), rec->name,
                              &line.line) == 1)
            line.text = audit_ledger_text(line.line);
    } else {
        result = process_audit_report(rec, paths, &made);
        // The report area's signed manifest and the report's ledger line, from the digests the
        // job carries: nothing is read back.
        if (result == 0 && made.written)
            entered =
                audit_manifest_report(rec->name, paths, made, &manifest_written, &line) == 0;
        // A signed report without its renderings is delivered without them; they can be made
        // again from it alone.
        if (result == 0 && made.written && made.signed_ok && (!made.html || !made.pdf))
            AUDIT_LOG(5, "audit_task_end: the %s of report '%s' %s not made; make %s again with: "
                         "daxaudit render %s",
                      !made.html && !made.pdf ? "HTML and PDF renderings"
                      : !made.html            ? "HTML rendering"
                                              : "PDF rendering",
                      rec->name, !made.html && !made.pdf ? "were" : "was",
                      !made.html && !made.pdf ? "them" : "it", paths.xml.c_str());
    }
    int failed = 0;
    std::vector<audit_status_delivery> counts;
    if (steps & AUDIT_END_DELIVER)
        failed = audit_deliver_report(rec, paths, made, manifest_written, &counts);
    // The time-stamp token over the line just entered, beside the report in the area and at
    // every destination it reached; when the TSA does not answer in time, the outbox asks again.
    if (entered && !line.text.empty()) {
        std::vector<std::string> reached;
        for (const audit_status_delivery &c : counts)
            if (c.delivered > 0) reached.push_back(c.destination);
        audit_tsa_task_end(rec->name, paths, line.text, reached);
    }
    if (steps & AUDIT_END_REMOVE_TRECORD) {
        // The trecord is the audit trail until the report, its signature, its signed manifest
        // and its ledger line are in place and on storage (each was synced before its rename);
        // until then it stays for recovery, which makes the report again: a report outside the
        // ledger is never left behind as the only trail of a task.
        if (result == 0 && made.written && made.signed_ok && entered) {
            unlink(rec->path);
            audit_forget_destinations(rec->path);
        } else {
            AUDIT_LOG(5,
                      "audit_task_end: the report of <%s> was not %s; trecord <%s> kept; "
                      "recover it with: daxaudit report %s",
                      rec->name,
                      result != 0 || !made.written ? "written"
                      : !made.signed_ok            ? "signed"
                                                   : "entered with its signed manifest in the ledger",
                      rec->path, rec->path);
        }
    }
    if (outcome) *outcome = made;
    // A report that was made but did not reach every destination is no success either: the
    // result counts the copies that failed.
    result = result != 0 ? result : failed;
    audit_status_report_done(rec->name, result, made.written, made.signed_ok, counts);
    return result;
}

int process_audit_finish(int task, audit_rec *rec)
{
    AUDIT_LOG(0, "Processing audit report for task<%d>", task);
    int result = audit_task_end_job(rec, audit_report_paths_of(rec->name),
                                    AUDIT_END_DELIVER | AUDIT_END_REMOVE_TRECORD |
                                        AUDIT_END_KEEP_LEDGERED);
    AUDIT_LOG(0, "Processed task finish <%d>: result=%d", task, result);
    return result;
}
