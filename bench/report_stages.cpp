// Times report generation by stage on one trecord: the reading and XML writing with digest and
// signature (the renderers replaced by no-ops), or the whole of it with the real renderers,
// whose HTML and PDF times are then reported on their own. Prints one line of figures.
//   report_stages ROOT TRECORD NAME TASK generate|all
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "dax_audit.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_common.h"
#include "evmclient.h"

namespace {

bool render = false;
double html_s = 0, pdf_s = 0;

} // namespace

// The renderers as finishing calls them: skipped, or the platform library's timed.
extern "C" int generate_report_html(const char *xslt, const char *xml, const char *html)
{
    if (!render) return 0;
    static auto real = bench_next_symbol<int (*)(const char *, const char *, const char *)>(
        "generate_report_html");
    double t = bench_now();
    int r = real ? real(xslt, xml, html) : -1;
    html_s += bench_now() - t;
    return r;
}

extern "C" int generate_report_pdf(const char *html, const char *pdf)
{
    if (!render) return 0;
    static auto real = bench_next_symbol<int (*)(const char *, const char *)>("generate_report_pdf");
    double t = bench_now();
    int r = real ? real(html, pdf) : -1;
    pdf_s += bench_now() - t;
    return r;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: report_stages ROOT TRECORD NAME TASK generate|all\n");
        return 2;
    }
    setenv("DAXAUDIT_ROOT", argv[1], 1);
    render = std::string(argv[5]) == "all";
    evm_set_log_sink("/dev/null", 0);
    if (audit_passphrase_load((audit_path("/etc/norvalis/keys/passphrase")).c_str()) < 0) {
        fprintf(stderr, "report_stages: no pass phrase\n");
        return 1;
    }
    audit_rec rec{};
    audit_copy_text(rec.name, argv[3]);
    audit_copy_text(rec.path, argv[2]);
    audit_report_outcome outcome;
    double t = bench_now();
    int r = audit_task_end_job(&rec, audit_report_paths_of(rec.name), 0, &outcome);
    double total = bench_now() - t;
    audit_passphrase_wipe();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    if (r != 0 || !outcome.written || !outcome.signed_ok) {
        fprintf(stderr, "report_stages: report not written and signed\n");
        return 1;
    }
    printf("total %.3f html %.3f pdf %.3f peak_mb %.1f\n", total, html_s, pdf_s,
           static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
