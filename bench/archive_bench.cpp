// Archive benchmark driver, under the root DAXAUDIT_ROOT names:
//   archive_bench ship URL CREDENTIALS NAME   ships report NAME (its newest ledger line) with the
//                                             courier's handler; prints seconds, objects' bytes
//                                             and the result
//   archive_bench record NAME                 records its shipment in the outbox, as a task end
//                                             does, for a running daemon's courier
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_paths.h"
#include "bench_clock.h"
#include "dax_audit.h"
#include "dax_audit_archive.h"
#include "dax_audit_ledger.h"
#include "dax_audit_outbox.h"
#include "dax_audit_report_set.h"
#include "evmclient.h"

namespace {

int entry_of(const char *name, audit_outbox_entry *e)
{
    const std::string dir = audit_path(AUDIT_REPORT_DIR);
    audit_ledger_line line;
    if (audit_ledger_find(dir, name, &line) != 1) {
        fprintf(stderr, "archive_bench: no ledger line of '%s' in %s\n", name, dir.c_str());
        return -1;
    }
    std::string sig;
    audit_read_small(AT_FDCWD, (dir + "/" + AUDIT_LEDGER_SIG_NAME).c_str(), 1 << 16, &sig);
    e->kind = AUDIT_OUTBOX_SHIP;
    e->name = name;
    e->seq = line.seq;
    e->fields["ledger_line"] = audit_ledger_text(line);
    e->fields["ledger_sig"] = audit_hex(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
    return 0;
}

unsigned long long set_bytes(const char *name)
{
    const audit_report_paths paths = audit_report_paths_of(name);
    unsigned long long total = 0;
    for (int r = 0; r < AUDIT_REPORT_ROLES; r++) {
        struct stat st;
        if (stat(paths.of(static_cast<audit_report_role>(r)).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    // The figures are the output; a failure is said below.
    evm_set_log_sink("/dev/null", 0);
    if (argc == 5 && strcmp(argv[1], "ship") == 0) {
        audit_peer_settings peers;
        peers.archive_url = argv[2];
        peers.archive_credentials = argv[3];
        audit_set_peers(peers);
        audit_outbox_entry e;
        if (entry_of(argv[4], &e) != 0) return 2;
        std::string error;
        double t0 = bench_now();
        audit_outbox_result r = audit_archive_ship(e, &error);
        double t1 = bench_now();
        printf("%.3f %llu %s\n", t1 - t0, set_bytes(argv[4]), r == AUDIT_OUTBOX_DONE ? "done" : "failed");
        if (r != AUDIT_OUTBOX_DONE) fprintf(stderr, "archive_bench: %s\n", error.c_str());
        return r == AUDIT_OUTBOX_DONE ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "record") == 0) {
        audit_outbox_entry e;
        if (entry_of(argv[2], &e) != 0) return 2;
        return audit_outbox_record(e) == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: archive_bench ship URL CREDENTIALS NAME | record NAME\n");
    return 2;
}
