// Staging benchmark driver. "daemon N": posts N ordinary events of one task to the running
// daemon over one connection and times them until the daemon has staged them all. "plain N
// FILE": writes the same N trecord lines with fprintf and fflush, the anchor. Prints seconds.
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

int run_daemon(long n)
{
    int rc = post_all(1, 0, "AUDIT_EVNT_TASK_START|{[Method=Bench]}");
    if (rc < 0) return fail("start event", rc);
    double t0 = now();
    rc = post_all(n, TYPE, ARGS);
    double t1 = now();
    if (rc < 0) return fail("events", rc);
    printf("%.3f\n", t1 - t0);
    return 0;
}

int run_plain(long n, const char *path)
{
    FILE *fp = fopen(path, "w+");
    if (!fp) return fail(path, errno);
    double t0 = now();
    for (long i = 0; i < n; i++) {
        if (fprintf(fp, "%d - %s\n", TYPE, ARGS) < 0 || fflush(fp) != 0) {
            fclose(fp);
            return fail(path, errno);
        }
    }
    double t1 = now();
    fclose(fp);
    printf("%.3f\n", t1 - t0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "daemon") == 0) return run_daemon(atol(argv[2]));
    if (argc >= 4 && strcmp(argv[1], "plain") == 0) return run_plain(atol(argv[2]), argv[3]);
    fprintf(stderr, "usage: staging_driver daemon N | plain N FILE\n");
    return 2;
}
