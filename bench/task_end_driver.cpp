// Times one task end with two destinations: the report job of a trecord from generation to the
// copies and manifests at both destinations, with the real renderers, whose time is also
// reported on its own so that the rest of the job (digests, signature, manifests, ledger,
// copies) shows apart. Prints one line of figures.
//   task_end_driver ROOT TRECORD NAME DEST1 DEST2
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_clock.h"
#include "dax_audit.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "evmclient.h"

namespace {

double render_s = 0;

} // namespace

extern "C" int generate_report_html(const char *xslt, const char *xml, const char *html)
{
    static auto real = bench_next_symbol<int (*)(const char *, const char *, const char *)>(
        "generate_report_html");
    double t = bench_now();
    int r = real ? real(xslt, xml, html) : -1;
    render_s += bench_now() - t;
    return r;
}

extern "C" int generate_report_pdf(const char *html, const char *pdf)
{
    static auto real = bench_next_symbol<int (*)(const char *, const char *)>("generate_report_pdf");
    double t = bench_now();
    int r = real ? real(html, pdf) : -1;
    render_s += bench_now() - t;
    return r;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: task_end_driver ROOT TRECORD NAME DEST1 DEST2\n");
        return 2;
    }
    setenv("DAXAUDIT_ROOT", argv[1], 1);
    evm_set_log_sink("/dev/null", 0);
    if (audit_passphrase_load((audit_path("/etc/norvalis/keys/passphrase")).c_str()) < 0) {
        fprintf(stderr, "task_end_driver: no pass phrase\n");
        return 1;
    }
    audit_rec rec{};
    audit_copy_text(rec.name, argv[3]);
    audit_copy_text(rec.path, argv[2]);
    for (int i = 0; i < 2; i++) {
        rec.dst[i] = static_cast<char *>(calloc(1, AUDIT_PATH_LEN));
        snprintf(rec.dst[i], AUDIT_PATH_LEN, "%s", argv[4 + i]);
    }
    rec.ndst = 2;
    audit_report_outcome outcome;
    double t = bench_now();
    int r = audit_task_end_job(&rec, audit_report_paths_of(rec.name), AUDIT_END_DELIVER, &outcome);
    double total = bench_now() - t;
    audit_passphrase_wipe();
    if (r != 0 || !outcome.written || !outcome.signed_ok) {
        fprintf(stderr, "task_end_driver: task end failed (%d)\n", r);
        return 1;
    }
    printf("total %.3f render %.3f rest %.3f\n", total, render_s, total - render_s);
    return 0;
}
