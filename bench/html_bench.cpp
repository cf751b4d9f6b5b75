// HTML stage driver: renders one report XML with the audit stylesheet through
// generate_report_html, as a task end does, and prints its wall time and the process's peak
// memory, and its CPU time (user + system: steadier than wall time on a shared machine). Usage: html_bench STYLESHEET REPORT.xml OUT.html
#include "dax_common.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: html_bench STYLESHEET REPORT.xml OUT.html\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (generate_report_html(argv[1], argv[2], argv[3]) != 0) return 1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("html %.3f\ncpu %.3f\npeak_mb %.1f\n", s, cpu, static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
