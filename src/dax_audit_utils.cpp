// Record decomposition (bracket and parameter forms), the event-word split and report naming.
// Decomposition cuts the caller's text in place: values point into it, nothing is copied.
// Naming owns the rule that makes a task's report base name unique in the report directory
// (the names of a report's files come from dax_audit_report_set.h).
#include "dax_audit_utils.h"

#include <glob.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "dax_audit.h"
#include "dax_common.h"
#include "dax_root.h"
#include "handles.h"

time_t (*audit_clock)(time_t *) = time;

std::size_t audit_kv_list::index_of(const char *key) const
{
    if (index_) {
        auto it = index_->find(key);
        return it == index_->end() ? NONE : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); i++)
        if (strcmp(entries_[i].key, key) == 0) return i;
    return NONE;
}

void audit_kv_list::set(const char *key, const char *value)
{
    if (std::size_t i = index_of(key); i != NONE) {
        entries_[i].value = value;
        return;
    }
    entries_.push_back({key, value});
    if (index_) {
        index_->emplace(key, entries_.size() - 1);
    } else if (entries_.size() > SCAN_MAX) {
        index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
        index_->reserve(entries_.size() * 2);
        for (std::size_t i = 0; i < entries_.size(); i++) index_->emplace(entries_[i].key, i);
    }
}

const char *audit_kv_list::get(const char *key) const
{
    std::size_t i = index_of(key);
    return i == NONE ? nullptr : entries_[i].value;
}

int decompose_record(char *text, audit_kv_list *list)
{
    list->clear();
    char *pos = nullptr;
    for (char *piece = strtok_r(text, "#{}[]|", &pos); piece;
         piece = strtok_r(nullptr, "#{}[]|", &pos)) {
        char *eq = strchr(piece, '=');
        if (!eq) continue;
        *eq = '\0';
        list->set(piece, eq + 1);
    }
    return 0;
}

int decompose_record_params(char *text, audit_kv_list *list)
{
    list->clear();
    char *p = text + strspn(text, ";");
    while (*p) {
        char *end = strchr(p, ';');
        if (end) *end = '\0';
        char *hash = strchr(p, '#');
        if (hash) {
            *hash = '\0';
            list->set(p, hash + 1);
        }
        if (!end) break;
        p = end + 1;
        p += strspn(p, ";");
    }
    return 0;
}

int audit_get_task_and_event_id(int word, int *task, int *type)
{
    *task = static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
    *type = word & 0xffff;
    return *type;
}

namespace {

// Characters a case number may not carry into a file name.
constexpr char AUDIT_NAME_CLEAN_SET[] = " []{}#^%&";

struct glob_owner {
    glob_t g{};
    ~glob_owner() { globfree(&g); }
};

// The directory part of a glob pattern, with glob's special characters quoted so that a root
// prefix is matched literally. The base that follows stays unquoted: its wildcards count.
std::string glob_quote(const std::string &dir)
{
    std::string out;
    out.reserve(dir.size());
    for (char c : dir) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The number that stands immediately before the ".xml" that ends a match; 0 when no digit
// stands there, or when the number does not fit an int suffix.
long trailing_number(const char *match)
{
    std::size_t len = strlen(match);
    if (len < 4) return 0;
    std::size_t end = len - 4; // the ".xml"
    std::size_t start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(match[start - 1]))) start--;
    if (start == end) return 0;
    errno = 0;
    long n = strtol(match + start, nullptr, 10);
    if (errno == ERANGE || n >= INT_MAX) return 0;
    return n;
}

bool report_exists(const std::string &dir, const char *name)
{
    std::string file = dir + "/" + audit_report_listed_name(AUDIT_REPORT_XML, name);
    return access(file.c_str(), F_OK) == 0;
}

// base "-" n into out (AUDIT_NAME_SIZE bytes), the base cut further so that the suffix always
// fits whole.
void numbered_name(char *out, const char *base, int n)
{
    char suffix[16];
    int slen = snprintf(suffix, sizeof suffix, "-%d", n);
    std::size_t room = AUDIT_NAME_SIZE - 1 - static_cast<std::size_t>(slen);
    std::size_t blen = strnlen(base, room);
    memcpy(out, base, blen);
    memcpy(out + blen, suffix, static_cast<std::size_t>(slen) + 1);
}

} // namespace

const char *audit_name_without_controls(const char *text, std::string &buf)
{
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    const char *p = text;
    while (p && *p && !control(*p)) p++;
    if (!p || !*p) return text;
    buf = text;
    for (char &c : buf)
        if (control(c)) c = ' ';
    return buf.c_str();
}

char *generate_audit_name(const char *method, const char *caseid)
{
    char *name = static_cast<char *>(malloc(AUDIT_NAME_SIZE));
    if (!name) return nullptr;
    AUDIT_LOG(0, "generate_audit_name: method: '%s' caseid: '%s'", method ? method : "(none)",
              caseid ? caseid : "(none)");
    // Before the cleaning, so that a case number's control characters end as its blanks do.
    std::string method_buf, caseid_buf;
    method = audit_name_without_controls(method, method_buf);
    caseid = audit_name_without_controls(caseid, caseid_buf);

    // An empty method names nothing: it is treated like an absent one.
    const char *base_text = (method && *method) ? method : "Task";
    malloc_ptr cleaned;
    if (caseid && *caseid) {
        char *out = nullptr;
        strreplace(caseid, AUDIT_NAME_CLEAN_SET, &out);
        cleaned.reset(out);
        if (cleaned) base_text = cleaned.get();
    }

    char base[AUDIT_NAME_SIZE];
    audit_copy_text(base, base_text);
    for (char *p = base; *p; p++)
        if (*p == '/') *p = '_';

    std::string dir = audit_path(AUDIT_REPORT_DIR);
    if (!report_exists(dir, base)) {
        memcpy(name, base, strlen(base) + 1);
        return name;
    }

    long n = 1;
    std::string pattern = glob_quote(dir) + "/" + base + "-[0-9]*.xml";
    glob_owner matches;
    if (glob(pattern.c_str(), 0, nullptr, &matches.g) == 0) {
        for (std::size_t i = 0; i < matches.g.gl_pathc; i++) {
            long found = trailing_number(matches.g.gl_pathv[i]);
            if (found >= n) n = found + 1;
        }
    }
    // The listing decides the number; a name that still exists (a cut base, a base whose
    // backslashes or brackets glob reads as pattern syntax) moves on to the next free number.
    std::string next = audit_next_free_name(base, n, [&](const std::string &candidate) {
        return !report_exists(dir, candidate.c_str());
    });
    if (next.empty()) next = audit_numbered_name(base, INT_MAX);
    memcpy(name, next.c_str(), next.size() + 1);
    return name;
}

std::string audit_numbered_name(const char *base, long n)
{
    char name[AUDIT_NAME_SIZE];
    numbered_name(name, base, static_cast<int>(n));
    return name;
}

std::string audit_next_free_name(const char *base, long n,
                                 const std::function<bool(const std::string &)> &is_free)
{
    for (; n > 0 && n <= INT_MAX; n++) {
        std::string candidate = audit_numbered_name(base, n);
        if (is_free(candidate)) return candidate;
    }
    return "";
}
