// Fuzz target: the whole report generation from a trecord, with side files the input also
// provides. Input: the trecord, then up to three side files, separated by lines "=====";
// "@F@", "@A@" and "@P@" in the trecord stand for the paths of the file-information,
// access-error and push side files. Property: no crash, no leak, a well-formed report.
#include <cstdint>
#include <string>
#include <string_view>

#include "dax_audit_report_gen.h"
#include "fuzz_support.h"

namespace {

void replace_all(std::string &s, std::string_view from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024) return 0;
    const std::string &root = dax_fuzz::fuzz_root();
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string parts[4];
    size_t n = 0, start = 0;
    for (;;) {
        size_t sep = input.find("\n=====\n", start);
        if (sep == std::string::npos || n == 3) {
            parts[n++] = input.substr(start);
            break;
        }
        parts[n++] = input.substr(start, sep - start);
        start = sep + 7;
    }
    const std::string side[3] = {root + "/side/files.xml", root + "/side/access.xml",
                                 root + "/side/push.xml"};
    for (size_t i = 1; i < n; i++)
        dax_fuzz::write_bytes(side[i - 1], parts[i].data(), parts[i].size());
    replace_all(parts[0], "@F@", side[0]);
    replace_all(parts[0], "@A@", side[1]);
    replace_all(parts[0], "@P@", side[2]);

    audit_rec rec{};
    audit_copy_text(rec.name, "fuzz");
    snprintf(rec.path, sizeof rec.path, "%s/var/run/dax_audit/fuzz-0", root.c_str());
    dax_fuzz::write_bytes(rec.path, parts[0].data(), parts[0].size());
    const audit_report_paths paths = audit_report_paths_of(rec.name);
    if (process_audit_report(&rec, paths) == 0) dax_fuzz::require_well_formed(paths.xml);
    for (const std::string &s : side) unlink(s.c_str());
    return 0;
}
