// Latency benchmark driver: while another task's end is under way (its worker process WORKER
// runs), posts one event of task TASK at a time and times it from the send until its line is in
// the trecord file. Prints the count, p50 and p99 in milliseconds, and the worker's peak
// address space and resident set in KiB.
//   latency_driver TASK TRECORD WORKER_PID MAX_EVENTS
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evmclient.h"

namespace {

constexpr int TYPE = 5;

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// VmPeak and VmHWM of a running process, kept at their largest; false once it is gone.
bool peaks(int pid, long *vm, long *rss)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char line[256];
    bool zombie = false;
    while (fgets(line, sizeof line, f)) {
        long v = 0;
        if (sscanf(line, "VmPeak: %ld", &v) == 1 && v > *vm) *vm = v;
        if (sscanf(line, "VmHWM: %ld", &v) == 1 && v > *rss) *rss = v;
        if (strncmp(line, "State:", 6) == 0 && strchr(line, 'Z')) zombie = true;
    }
    fclose(f);
    return !zombie;
}

long long file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: latency_driver TASK TRECORD WORKER_PID MAX_EVENTS\n");
        return 2;
    }
    int task = atoi(argv[1]);
    const char *trecord = argv[2];
    int worker = atoi(argv[3]);
    long max = atol(argv[4]);
    std::vector<double> ms;
    long vm = 0, rss = 0;
    for (long i = 0; i < max; i++) {
        if (!peaks(worker, &vm, &rss)) break;
        char args[128];
        snprintf(args, sizeof args, "AUDIT_EVNT_TASK_INFO_VERIFY|{[Seq=%ld]}", i);
        // The line the daemon writes: "5 - " + args + "\n".
        long long want = file_size(trecord) + 4 + static_cast<long long>(strlen(args)) + 1;
        double t0 = now_ms();
        int rc = evm_post_event(3, (task << 16) | TYPE, args);
        if (rc != 0) {
            fprintf(stderr, "latency_driver: event %ld not accepted (%d)\n", i, rc);
            return 1;
        }
        while (file_size(trecord) < want) pause_ms(0);
        ms.push_back(now_ms() - t0);
        pause_ms(10); // a task engine's pace, not a flood
    }
    if (ms.empty()) {
        fprintf(stderr, "latency_driver: the other task's end was over before the first event\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
        size_t at = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
        return ms[std::min(at, ms.size() - 1)];
    };
    printf("%zu %.2f %.2f %ld %ld\n", ms.size(), pct(0.50), pct(0.99), vm, rss);
    return 0;
}
