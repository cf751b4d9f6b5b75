// Driver of the file-information merge benchmark: generates a side file of N entries, or
// merges one into a report written to a file (as a task's end does) and prints the peak
// resident memory of the process in KiB.
//   merge_bench gen N PATH
//   merge_bench merge SIDE_FILE [REPORT]     (the side file is consumed, as in the daemon)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/xmlwriter.h>

#include "dax_audit_report_gen.h"

namespace {

int generate(long n, const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        return 2;
    }
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?><FileInfo>", f);
    for (long i = 0; i < n; i++) {
        if (i % 50000 == 0) {
            if (i) fputs("</Destination>", f);
            fprintf(f,
                    "<Destination Name=\"dst%ld\" UID=\"4A1F-%04ld\" Path=\"/mnt/dst%ld/case\" "
                    "Filesystem=\"exfat\" SerialNo=\"WX%06ld\">",
                    i / 50000, i / 50000, i / 50000, i / 50000);
        }
        fprintf(f,
                "<File Name=\"/evidence/dir%04ld/file%07ld.dat\" "
                "Hash=\"%032lx\" VHash=\"%032lx\" Result=\"Verified\" Size=\"%ld\"/>",
                i / 1000, i, i * 2654435761L, i * 2654435761L, i * 37);
    }
    if (n > 0) fputs("</Destination>", f);
    fputs("</FileInfo>", f);
    return fclose(f) == 0 ? 0 : 2;
}

int merge(const char *side, const char *report)
{
    xmlTextWriterPtr w = xmlNewTextWriterFilename(report, 0);
    if (!w) {
        fprintf(stderr, "cannot write %s\n", report);
        return 2;
    }
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "AuditReport");
    xmlTextWriterStartElement(w, BAD_CAST "FileInfo");
    std::string line = std::string("14 - AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=") + side + "]}\n";
    audit_pull_file_info_records(line.data(), w);
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    int rc = xmlTextWriterEndDocument(w) < 0 ? 1 : 0;
    xmlFreeTextWriter(w);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%ld\n", ru.ru_maxrss);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "gen") == 0) return generate(atol(argv[2]), argv[3]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "merge") == 0)
        return merge(argv[2], argc == 4 ? argv[3] : "/dev/null");
    fprintf(stderr, "usage: merge_bench gen N PATH | merge SIDE_FILE [REPORT]\n");
    return 2;
}
