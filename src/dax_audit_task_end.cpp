// The task-end job: generation and finishing through process_audit_report, then the durable
// copies of the four report files to every destination prefix of the task (which are released
// and the list emptied), then the removal of the trecord. Owns the order of these steps.
#include "dax_audit_task_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"

namespace {

// The four copies to every destination, each to completion before the next; a failed copy is
// logged and the others go on. Only files this end made are copied: a file that was not made
// (or is empty) is never delivered in place of the report. The destination entries are
// released.
void audit_deliver_report(audit_rec *rec, const audit_report_paths &paths,
                          const audit_report_outcome &made)
{
    const struct {
        const char *source;
        const char *suffix;
        bool made;
    } copies[] = {
        {paths.html.c_str(), ".html", made.written && made.html},
        {paths.pdf.c_str(), ".pdf", made.written && made.pdf},
        {paths.sign.c_str(), "_sign.xml", made.written && made.signed_ok},
        {paths.xml.c_str(), ".xml", made.written},
    };
    for (int i = 0; i < rec->ndst && i < AUDIT_MAX_DST; i++) {
        if (!rec->dst[i]) continue;
        for (const auto &c : copies) {
            std::string target = std::string(rec->dst[i]) + c.suffix;
            struct stat st;
            if (!c.made || stat(c.source, &st) != 0 || st.st_size == 0) {
                AUDIT_LOG(4, "audit_deliver_report: '%s' was not made; nothing copied to '%s'",
                          c.source, target.c_str());
                continue;
            }
            std::string why;
            if (audit_copy_to_destination(c.source, target.c_str(), &why) < 0) {
                std::string what = std::string("cp ") + c.source + " " + target + ": " + why;
                AUDIT_LOG(0, "failed to run '%s'", what.c_str());
            }
        }
        free(rec->dst[i]);
        rec->dst[i] = nullptr;
    }
    rec->ndst = 0;
}

} // namespace

int audit_task_end_job(audit_rec *rec, const audit_report_paths &paths, unsigned steps,
                       audit_report_outcome *outcome)
{
    audit_report_outcome made;
    int result = process_audit_report(rec, paths, &made);
    if (steps & AUDIT_END_DELIVER) audit_deliver_report(rec, paths, made);
    if (steps & AUDIT_END_REMOVE_TRECORD) {
        // The trecord is the audit trail until the report and its signature are in place and
        // on storage (each was synced before its rename); until then it stays for recovery.
        if (result == 0 && made.written && made.signed_ok)
            unlink(rec->path);
        else
            AUDIT_LOG(5,
                      "audit_task_end: the report of <%s> was not %s; trecord <%s> kept; "
                      "recover it with: daxaudit report %s",
                      rec->name, result != 0 || !made.written ? "written" : "signed", rec->path,
                      rec->path);
    }
    if (outcome) *outcome = made;
    return result;
}

int process_audit_finish(int task, audit_rec *rec)
{
    AUDIT_LOG(0, "Processing audit report for task<%d>", task);
    int result = audit_task_end_job(rec, audit_report_paths_of(rec->name),
                                    AUDIT_END_DELIVER | AUDIT_END_REMOVE_TRECORD);
    AUDIT_LOG(0, "Processed task finish <%d>: result=%d", task, result);
    return result;
}
