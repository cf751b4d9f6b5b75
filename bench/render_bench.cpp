// Rendering benchmark driver: writes a report with N file-information entries, renders it to
// HTML and the HTML to PDF, and prints the seconds each step took and the peak memory.
// Usage: render_bench STYLESHEET WORKDIR [NFILES [html]] ("html": skip the PDF)
#include "dax_common.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s STYLESHEET WORKDIR [NFILES]\n", argv[0]);
        return 2;
    }
    int n = argc > 3 ? atoi(argv[3]) : 5000;
    std::string dir = argv[2];
    std::string xml = dir + "/Files-1.xml", html = dir + "/Files-1.html", pdf = dir + "/Files-1.pdf";
    FILE *f = fopen(xml.c_str(), "w");
    if (!f) {
        perror(xml.c_str());
        return 2;
    }
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport><General><Vendor>Norvalis</Vendor>"
          "<Product>RVQ</Product><UnitSerial>RVQ0000001</UnitSerial><Date>Dec 16, 2026</Date></General>"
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
    double pdf_s = 0;
    if (argc <= 4 || std::string(argv[4]) != "html") {
        t0 = std::chrono::steady_clock::now();
        if (generate_report_pdf(html.c_str(), pdf.c_str()) != 0) return 1;
        pdf_s = seconds_since(t0);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("html %.3f\npdf %.3f\npeak_mb %.1f\n", html_s, pdf_s, static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
