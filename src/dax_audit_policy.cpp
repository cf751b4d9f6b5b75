// The report workers' limits as the daemon's own options, read before the platform library
// sees the command line, and the limits and waits in words for log lines.
#include "dax_audit_policy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

const char AUDIT_POLICY_USAGE[] =
    "\n"
    "Report workers:\n"
    "      --worker-memory SIZE    address-space limit of a report worker, in bytes or with\n"
    "                              K, M or G (default 512M; 0: none)\n"
    "      --worker-cpu SECONDS    CPU-time limit of a report worker (default 1800; 0: none)\n";

namespace {

// A decimal number, with a K, M or G suffix when sized; false when text is not one or the
// value passes max.
bool parse_amount(std::string_view text, bool sized, unsigned long long max,
                  unsigned long long *out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    unsigned long long v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (v > (~0ULL - digit) / 10) return false;
        v = v * 10 + digit;
    }
    unsigned shift = 0;
    if (i < text.size() && sized) {
        switch (text[i]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: return false;
        }
        i++;
    }
    if (i != text.size()) return false;
    if (shift && v > (~0ULL >> shift)) return false;
    v <<= shift;
    if (v > max) return false;
    *out = v;
    return true;
}

} // namespace

int audit_take_daemon_options(int *argc, char **argv, const std::vector<std::string_view> &names,
                              const audit_option_setter &set, std::string *message)
{
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        std::string_view arg = argv[i];
        // Everything after "--" is the platform library's.
        if (arg == "--") {
            while (i < *argc) argv[kept++] = argv[i++];
            break;
        }
        int which = -1;
        std::string_view value;
        bool has_value = false;
        for (size_t k = 0; k < names.size() && which < 0; k++) {
            std::string_view name = names[k];
            if (arg == name) {
                which = static_cast<int>(k);
                if (i + 1 < *argc) {
                    value = argv[++i];
                    has_value = true;
                }
            } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                       arg[name.size()] == '=') {
                which = static_cast<int>(k);
                value = arg.substr(name.size() + 1);
                has_value = true;
            }
        }
        if (which < 0) {
            argv[kept++] = argv[i];
            continue;
        }
        if (!has_value || value.empty()) {
            *message = "daxauditd: option '" + std::string(names[which]) + "' needs a value";
            return -1;
        }
        std::string wants;
        if (!set(which, std::string(value), &wants)) {
            *message = "daxauditd: option '" + std::string(names[which]) + "' wants " + wants +
                       ", not '" + std::string(value) + "'";
            return -1;
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
    return 0;
}

int audit_policy_take_options(int *argc, char **argv, audit_worker_limits *limits,
                              std::string *message)
{
    static const struct {
        bool sized;
        unsigned long long max;
        const char *wants;
    } options[] = {
        {true, 1ULL << 44, "a size in bytes (or with K, M, G)"},
        {false, 100000000ULL, "a number of seconds"},
    };
    audit_worker_limits set = *limits;
    int r = audit_take_daemon_options(
        argc, argv, {"--worker-memory", "--worker-cpu"},
        [&](int which, const std::string &value, std::string *wants) {
            const auto &o = options[which];
            unsigned long long v = 0;
            if (!parse_amount(value, o.sized, o.max, &v)) {
                *wants = o.wants;
                return false;
            }
            if (which == 0)
                set.address_space = v;
            else
                set.cpu_seconds = static_cast<unsigned long>(v);
            return true;
        },
        message);
    if (r == 0) *limits = set;
    return r;
}

long audit_stop_wait_ms()
{
    if (const char *env = getenv("DAXAUDIT_STOP_WAIT_MS"); env && *env) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(env, &end, 10);
        if (errno == 0 && end && *end == '\0' && v >= 0) return v;
    }
    return AUDIT_STOP_WAIT_SECONDS * 1000L;
}

std::string audit_size_text(unsigned long long bytes)
{
    static const struct {
        unsigned shift;
        const char *unit;
    } units[] = {{40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto &u : units)
        if (bytes >= (1ULL << u.shift) && bytes % (1ULL << u.shift) == 0)
            return std::to_string(bytes >> u.shift) + " " + u.unit;
    for (const auto &u : units)
        if (bytes >= (1ULL << u.shift)) {
            char text[48];
            snprintf(text, sizeof text, "%.1f %s",
                     static_cast<double>(bytes) / static_cast<double>(1ULL << u.shift), u.unit);
            return text;
        }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
