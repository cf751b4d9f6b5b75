// Fuzz target: the three side-file merges. The first input byte picks the merge, the rest is
// the side file. Property: no crash, no leak, and the merged document is well-formed.
#include <cstdint>
#include <string>

#include <libxml/xmlwriter.h>

#include "dax_audit_report_gen.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 256 * 1024) return 0;
    const std::string &root = dax_fuzz::fuzz_root();
    const std::string side = root + "/side/side.xml";
    const std::string out = root + "/side/out.xml";
    dax_fuzz::write_bytes(side, data + 1, size - 1);

    static constexpr struct {
        void (*merge)(gpointer, gpointer);
        const char *element; // what the document writer opens around the merge, if anything
        const char *line;
    } merges[] = {
        {audit_pull_file_info_records, "FileInfo", "14 - AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=%s]}\n"},
        {audit_pull_file_err_info_records, "AccessErrors", "21 - AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{[FilePath=%s]}\n"},
        {audit_pull_push_info_records, nullptr, "16 - AUDIT_EVNT_TASK_INFO_PUSH|{[FilePath=%s]}\n"},
    };
    const auto &m = merges[data[0] % 3];
    char line[1024];
    snprintf(line, sizeof line, m.line, side.c_str());

    xmlTextWriterPtr w = xmlNewTextWriterFilename(out.c_str(), 0);
    if (!w) abort();
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "AuditReport");
    if (m.element) xmlTextWriterStartElement(w, BAD_CAST m.element);
    m.merge(line, w);
    if (m.element) xmlTextWriterEndElement(w);
    // Whatever the merge left, the report goes on: a sibling after it must not nest inside.
    xmlTextWriterWriteElement(w, BAD_CAST "After", BAD_CAST "x");
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
    dax_fuzz::require_well_formed(out);
    unlink(side.c_str());
    return 0;
}
