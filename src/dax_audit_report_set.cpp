// Names of a report's files, derived from the one description in dax_audit_report_set.h.
#include "dax_audit_report_set.h"

#include <string_view>

namespace {

std::string with_suffix(std::string_view path, audit_report_role role)
{
    return std::string(path) + audit_report_set[role].suffix;
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

} // namespace

std::string audit_report_paths::of(audit_report_role role) const
{
    switch (role) {
    case AUDIT_REPORT_XML: return xml;
    case AUDIT_REPORT_SIGNATURE: return sign;
    case AUDIT_REPORT_HTML: return html;
    case AUDIT_REPORT_PDF: return pdf;
    default: break;
    }
    std::string_view base = xml;
    if (ends_with(base, audit_report_set[AUDIT_REPORT_XML].suffix))
        base.remove_suffix(std::string_view(audit_report_set[AUDIT_REPORT_XML].suffix).size());
    return with_suffix(base, role);
}

audit_report_paths audit_report_paths_of(const char *name)
{
    std::string at[AUDIT_REPORT_FILES];
    for (int r = 0; r < AUDIT_REPORT_FILES; r++)
        at[r] = audit_path(audit_report_set[r].area_dir) + "/" + name + audit_report_set[r].suffix;
    return {at[AUDIT_REPORT_XML], at[AUDIT_REPORT_SIGNATURE], at[AUDIT_REPORT_HTML],
            at[AUDIT_REPORT_PDF]};
}

std::string audit_report_listed_name(audit_report_role role, const std::string &name)
{
    return audit_report_set[role].listed_as + name + audit_report_set[role].suffix;
}

std::string audit_report_destination(audit_report_role role, const std::string &prefix)
{
    return with_suffix(prefix, role);
}

int audit_report_role_of(const std::string &path, std::string *name)
{
    // The longest suffix that fits decides: "_sign.xml" before ".xml", ".sha256.sig" before
    // anything shorter.
    int best = -1;
    size_t best_len = 0;
    for (const audit_report_artefact &a : audit_report_set) {
        std::string_view suffix = a.suffix;
        if (suffix.size() > best_len && path.size() > suffix.size() && ends_with(path, suffix)) {
            best = a.role;
            best_len = suffix.size();
        }
    }
    if (best < 0) return -1;
    std::string base = path.substr(0, path.size() - best_len);
    size_t slash = base.rfind('/');
    *name = slash == std::string::npos ? base : base.substr(slash + 1);
    return best;
}
