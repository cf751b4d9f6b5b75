// Rendering benchmark driver: writes a report with N file-information entries, renders it to
// HTML and the HTML to PDF, and prints the seconds each step took and the peak memory.
// Usage: render_bench STYLESHEET WORKDIR [NFILES [html]] ("html": skip the PDF)
//        render_bench rows WORKDIR NROWS: the PDF alone of a page holding one grid of NROWS rows,
//        written straight as the stylesheet would, so that the peak is the PDF renderer's own.
#include "dax_common.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor seconds this process has used (the machine may be shared: wall time is not all ours).
static double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The most memory this process has held, in MB.
static double peak_mb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

static int pdf_of_rows(const std::string &dir, long n) {
    std::string html = dir + "/Rows-" + std::to_string(n) + ".html",
                pdf = dir + "/Rows-" + std::to_string(n) + ".pdf";
    FILE *f = fopen(html.c_str(), "w");
    if (!f) {
        perror(html.c_str());
        return 2;
    }
    fprintf(
        f,
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Audit report Rows</title>"
        "<meta name=\"report-name\" content=\"Rows-%ld\"><meta name=\"report-md5\" "
        "content=\"0123456789abcdef0123456789abcdef\"><meta name=\"generator\" content=\"daxauditd "
        "bench\">"
        "</head><body><h1>Audit report Rows</h1><section class=\"summary\"><h2 "
        "id=\"summary\">Summary</h2>"
        "<table class=\"kv\"><tr><th>Files</th><td class=\"num\">%ld</td></tr></table></section>"
        "<section class=\"group\"><h2 id=\"files\">Files</h2><table "
        "class=\"grid\"><thead><tr><th>Name</th>"
        "<th>Hash</th><th>Result</th><th>Path</th></tr></thead><tbody>",
        n, n);
    for (long i = 0; i < n; i++)
        fprintf(f,
                "<tr><td>file%07ld.dat</td><td>%08lx%08lx%08lx%08lx</td><td>OK</td>"
                "<td class=\"w\">/Users/examiner/evidence/folder%03ld/file%07ld.dat</td></tr>\n",
                i, (i * 2654435761u) & 0xffffffff, i ^ 0x5bd1e995, (i * 40503u) & 0xffffffff, i + 1,
                i % 100, i);
    fputs("</tbody></table></section></body></html>\n", f);
    if (fclose(f) != 0) return 2;
    auto t0 = std::chrono::steady_clock::now();
    if (generate_report_pdf(html.c_str(), pdf.c_str()) != 0) return 1;
    double pdf_s = seconds_since(t0);
    printf("pdf %.3f\ncpu %.3f\npeak_mb %.1f\n", pdf_s, cpu_seconds(), peak_mb());
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "rows") return pdf_of_rows(argv[2], atol(argv[3]));
    if (argc < 3) {
        fprintf(stderr, "usage: %s STYLESHEET WORKDIR [NFILES]\n", argv[0]);
        return 2;
    }
    int n = argc > 3 ? atoi(argv[3]) : 5000;
    std::string dir = argv[2];
    std::string xml = dir + "/Files-1.xml", html = dir + "/Files-1.html",
                pdf = dir + "/Files-1.pdf";
    FILE *f = fopen(xml.c_str(), "w");
    if (!f) {
        perror(xml.c_str());
        return 2;
    }
    fputs(
        "<?xml version=\"1.0\" "
        "encoding=\"UTF-8\"?>\n<AuditReport><General><Vendor>Norvalis</Vendor>"
        "<Product>RVQ</Product><UnitSerial>RVQ0000001</UnitSerial><Date>Dec 16, "
        "2026</Date></General>"
        "<Operation><Method>FileCopy</Method><Duration>00:41:07</Duration></Operation><FileInfo>"
        "<Destination Name=\"dst1\" Path=\"/mnt/dst1/files\" Filesystem=\"exFAT\" SerialNo=\"S1\">",
        f);
    for (int i = 0; i < n; i++)
        fprintf(f,
                "<File Name=\"file%05d.dat\" Hash=\"%08x%08x%08x%08x\" Result=\"OK\" "
                "Path=\"/Users/examiner/evidence/folder%03d/file%05d.dat\"/>",
                i, i * 2654435761u, i ^ 0x5bd1e995, i * 40503u, i + 1, i % 100, i);
    fputs("</Destination></FileInfo></AuditReport>\n", f);
    if (fclose(f) != 0) return 2;

    auto t0 = std::chrono::steady_clock::now();
    if (generate_report_html(argv[1], xml.c_str(), html.c_str()) != 0) return 1;
    double html_s = seconds_since(t0);
    double pdf_s = 0, pdf_cpu = 0;
    if (argc <= 4 || std::string(argv[4]) != "html") {
        double c0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        if (generate_report_pdf(html.c_str(), pdf.c_str()) != 0) return 1;
        pdf_s = seconds_since(t0);
        pdf_cpu = cpu_seconds() - c0;
    }
    printf("html %.3f\npdf %.3f\npdf_cpu %.3f\npeak_mb %.1f\n", html_s, pdf_s, pdf_cpu,
           peak_mb());
    return 0;
}
