// Staging benchmark driver: N ordinary events of one task posted to the running daemon and
// timed until the daemon has staged them all, against the same N trecord lines written with
// fprintf and fflush (the anchor). Both run in interleaved rounds, so that a change in the
// machine's load touches both alike. Prints the two totals in seconds.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evmclient.h"

namespace {

constexpr int TASK = 0;
constexpr int TYPE = 2;
// A drive line of the size the task engine sends.
constexpr char ARGS[] =
    "AUDIT_EVNT_TASK_INFO_DRIVE|{[Role=Destination][Bay=D1][Model=WDC WD20EZAZ-00GGJB0]"
    "[SerialNo=WD-WX12D80ABC01][Firmware=80.00A80][Capacity=2000398934016][SectorSize=512]}";

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int fail(const char *what, int rc)
{
    fprintf(stderr, "staging_driver: %s: %s\n", what, strerror(rc < 0 ? -rc : rc));
    return 1;
}

int post_all(long n, int type, const char *args)
{
    int fd = evm_sender_open(3);
    if (fd < 0) return fd;
    for (long i = 0; i < n; i++) {
        int rc = evm_sender_post(fd, (TASK << 16) | type, args);
        if (rc < 0) {
            evm_sender_close(fd);
            return rc;
        }
    }
    // Returns once the daemon has handled every event of the connection.
    return evm_sender_close(fd);
}

// Appends n lines as the daemon would, each pushed to the file at once.
int plain_lines(FILE *fp, long n)
{
    for (long i = 0; i < n; i++)
        if (fprintf(fp, "%d - %s\n", TYPE, ARGS) < 0 || fflush(fp) != 0) return -errno;
    return 0;
}

int run(long n, int rounds, const char *plain_path)
{
    int rc = post_all(1, 0, "AUDIT_EVNT_TASK_START|{[Method=Bench]}");
    if (rc < 0) return fail("start event", rc);
    FILE *fp = fopen(plain_path, "w+");
    if (!fp) return fail(plain_path, errno);
    double ours = 0, plain = 0;
    for (int r = 0; r < rounds; r++) {
        long part = n / rounds + (r < n % rounds ? 1 : 0);
        double t0 = now();
        rc = post_all(part, TYPE, ARGS);
        double t1 = now();
        if (rc < 0) break;
        rc = plain_lines(fp, part);
        double t2 = now();
        if (rc < 0) break;
        ours += t1 - t0;
        plain += t2 - t1;
    }
    fclose(fp);
    if (rc < 0) return fail("staging", rc);
    printf("%.3f %.3f\n", ours, plain);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4) return run(atol(argv[1]), atoi(argv[2]), argv[3]);
    fprintf(stderr, "usage: staging_driver EVENTS ROUNDS PLAIN_FILE\n");
    return 2;
}
