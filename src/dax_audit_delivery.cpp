// Task end after the trecord is closed: report generation, then the durable copies of the
// four report files to every destination prefix of the task, and emptying its destination
// list.
#include "dax_audit_delivery.h"

#include <algorithm>
#include <cstdlib>

#include "audit_fs.h"
#include "audit_log.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_report_gen.h"

int process_audit_finish(int task, audit_rec *rec)
{
    AUDIT_LOG(0, "Processing audit report for task<%d>", task);
    int result = process_audit_report(task, rec);

    std::string report_dir = audit_path(AUDIT_REPORT_DIR);
    std::string html = audit_path(AUDIT_HTML_DIR) + "/" + rec->name + ".html";
    std::string pdf = audit_path(AUDIT_PDF_DIR) + "/" + rec->name + ".pdf";
    std::string sign = report_dir + "/" + rec->name + "_sign.xml";
    html.resize(std::min(html.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    pdf.resize(std::min(pdf.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    sign.resize(std::min(sign.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    struct copy_plan {
        const char *source;
        const char *suffix;
    };
    // The fourth source is whatever path names now: the report, or the trecord after -1.
    const copy_plan plan[] = {
        {html.c_str(), ".html"},
        {pdf.c_str(), ".pdf"},
        {sign.c_str(), "_sign.xml"},
        {rec->path, ".xml"},
    };
    for (int i = 0; i < rec->ndst && i < AUDIT_MAX_DST; i++) {
        if (!rec->dst[i]) continue;
        for (const copy_plan &c : plan) {
            std::string target = std::string(rec->dst[i]) + c.suffix;
            std::string why;
            if (copy_file_durably(c.source, target.c_str(), &why) < 0) {
                std::string what = std::string("cp ") + c.source + " " + target + ": " + why;
                AUDIT_LOG(0, "failed to run '%s'", what.c_str());
            }
        }
        free(rec->dst[i]);
        rec->dst[i] = nullptr;
    }
    rec->ndst = 0;
    AUDIT_LOG(0, "Processed task finish <%d>: result=%d", task, result);
    return result;
}
