// The outbox's entries, the peers' options and the courier that carries the entries out.
//
// An entry is one small file, written whole and forced before its name appears:
//   dax-outbox 1
//   kind ship
//   seq 42
//   name CASE-17%20copy
//   field ledger_line 42%202027-01-04T...
// every value escaped as the ledger escapes a name (bytes up to space, "%", DEL and above as
// "%XX"), so that any report name and any field survive as they were.
#include "dax_audit_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_json.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "dax_audit_ledger.h"
#include "dax_audit_policy.h"
#include "dax_audit_report_set.h"
#include "dax_audit_worker.h"
#include "handles.h"

namespace {

constexpr char ENTRY_MAGIC[] = "dax-outbox 1";
constexpr size_t ENTRY_MAX = 1 << 20;
// The longest name part of an entry's file name; a longer one is cut and told apart by a hash.
constexpr size_t NAME_PART_MAX = 160;
constexpr long BACKOFF_FIRST_MS = 1000;
constexpr long BACKOFF_MAX_MS = 5 * 60 * 1000;
constexpr long COURIER_RESTART_S = 10;
constexpr long CATCH_UP_MS = 5 * 60 * 1000;

audit_peer_settings peers;
audit_outbox_handler handlers[AUDIT_OUTBOX_KINDS] = {};

std::string escape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape(std::string_view text, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

std::string entry_file_name(const audit_outbox_entry &e)
{
    char seq[32];
    snprintf(seq, sizeof seq, "%020llu", e.seq);
    // A file name keeps to letters, digits, ".", "_" and "-": "%" escapes the rest.
    std::string part = escape(e.name);
    for (size_t i = 0; i < part.size(); i++)
        if (part[i] == '/') part.replace(i, 1, "%2F");
    if (part.size() > NAME_PART_MAX)
        part = part.substr(0, NAME_PART_MAX) + "~" + audit_sha256_hex(e.name).substr(0, 16);
    return std::string(audit_outbox_kind_name(e.kind)) + "-" + seq + "-" + part;
}

std::string entry_text(const audit_outbox_entry &e)
{
    std::string text = std::string(ENTRY_MAGIC) + "\nkind " + audit_outbox_kind_name(e.kind) +
                       "\nseq " + std::to_string(e.seq) + "\nname " + escape(e.name) + "\n";
    for (const auto &[key, value] : e.fields)
        text += "field " + escape(key) + " " + escape(value) + "\n";
    return text;
}

bool parse_entry(std::string_view text, audit_outbox_entry *e)
{
    bool magic = false, kind = false, seq = false, name = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return false; // cut short
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (!magic) {
            if (line != ENTRY_MAGIC) return false;
            magic = true;
            continue;
        }
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return false;
        std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "kind") {
            int k = -1;
            for (int i = 0; i < AUDIT_OUTBOX_KINDS; i++)
                if (value == audit_outbox_kind_name(static_cast<audit_outbox_kind>(i))) k = i;
            if (k < 0) return false;
            e->kind = static_cast<audit_outbox_kind>(k);
            kind = true;
        } else if (key == "seq") {
            std::string v(value);
            char *end = nullptr;
            errno = 0;
            e->seq = strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end || errno) return false;
            seq = true;
        } else if (key == "name") {
            if (!unescape(value, &e->name)) return false;
            name = true;
        } else if (key == "field") {
            size_t sp2 = value.find(' ');
            if (sp2 == std::string_view::npos) return false;
            std::string k, v;
            if (!unescape(value.substr(0, sp2), &k) || !unescape(value.substr(sp2 + 1), &v))
                return false;
            e->fields[k] = v;
        }
        // Other keys are a later version's; they are kept out of the way, not refused.
    }
    return magic && kind && seq && name;
}

long monotonic_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int sync_dir(const std::string &dir)
{
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return -errno;
    if (fsync(d.get()) != 0 && errno != EINVAL) return -errno;
    return 0;
}

// The outbox directory, made (and its name forced) when it is missing.
int make_outbox(std::string *dir)
{
    *dir = audit_path(AUDIT_OUTBOX_DIR);
    // The state directory first (the daemon makes it at start-up; a tool may come first).
    for (const std::string &d : {dir->substr(0, dir->rfind('/')), *dir}) {
        if (mkdir(d.c_str(), 0700) == 0) {
            if (int r = sync_dir(d.substr(0, d.rfind('/'))); r != 0) return r;
        } else if (errno != EEXIST) {
            return -errno;
        }
    }
    return 0;
}

// ---- the courier ----------------------------------------------------------------------------

struct lane {
    long next_try_ms = 0;
    long backoff_ms = 0;
    std::string last_error;
    std::string failing; // the entry the backoff is for
    std::set<std::string> held;
    std::set<std::string> warned;
    long done = 0;
};

pid_t courier_pid = 0;
time_t courier_started = 0;
bool courier_stopping = false;

void publish(const lane *lanes, const std::vector<audit_outbox_entry> &waiting, time_t now)
{
    std::string j = "{\"pid\": " + std::to_string(getpid()) +
                    ", \"updated\": " + std::to_string(static_cast<long long>(now));
    for (int k = 0; k < AUDIT_OUTBOX_KINDS; k++) {
        const auto kind = static_cast<audit_outbox_kind>(k);
        if (!audit_outbox_wanted(kind)) continue;
        long count = 0;
        time_t oldest = 0;
        for (const auto &e : waiting)
            if (e.kind == kind && !lanes[k].held.count(e.file)) {
                count++;
                if (!oldest || e.recorded < oldest) oldest = e.recorded;
            }
        j += std::string(", \"") + audit_outbox_kind_name(kind) + "\": {\"peer\": " +
             audit_json_string(audit_peer_shown(kind == AUDIT_OUTBOX_SHIP ? peers.archive_url
                                                                          : peers.tsa_url)) +
             ", \"waiting\": " + std::to_string(count) +
             ", \"held\": " + std::to_string(lanes[k].held.size()) +
             ", \"done\": " + std::to_string(lanes[k].done) +
             ", \"oldest_age\": " + std::to_string(oldest ? static_cast<long long>(now - oldest) : 0) +
             ", \"last_error\": " + audit_json_string(lanes[k].last_error) + "}";
    }
    j += "}\n";
    const std::string path = audit_path(AUDIT_OUTBOX_STATUS_FILE);
    audit_fs_write_file(path.c_str(), j.data(), j.size(), 0644,
                        AUDIT_FS_EXACT_MODE | AUDIT_FS_VOLATILE | AUDIT_FS_OWN_DIR);
}

// One entry's turn; true when the lane may go on to its next entry at once.
bool carry(lane &l, const audit_outbox_entry &e, time_t now)
{
    const char *kind = audit_outbox_kind_name(e.kind);
    std::string error;
    audit_outbox_result r = handlers[e.kind](e, &error);
    if (r == AUDIT_OUTBOX_DONE) {
        audit_outbox_remove(e);
        if (l.failing == e.file && !l.last_error.empty())
            AUDIT_LOG(0, "audit_courier: %s of report '%s' (line %llu) done after %lld s", kind,
                      e.name.c_str(), e.seq, static_cast<long long>(now - e.recorded));
        l.backoff_ms = 0;
        l.failing.clear();
        l.last_error.clear();
        l.warned.erase(e.file);
        l.done++;
        return true;
    }
    if (error.empty()) error = "no reason given";
    if (r == AUDIT_OUTBOX_HELD) {
        AUDIT_LOG(5, "audit_courier: %s of report '%s' (line %llu) refused: %s; it is kept in "
                     "'%s' and tried again at the daemon's next start",
                  kind, e.name.c_str(), e.seq, error.c_str(), audit_path(AUDIT_OUTBOX_DIR).c_str());
        l.held.insert(e.file);
        l.last_error = error;
        l.backoff_ms = 0;
        l.failing.clear();
        return true;
    }
    // Said once per entry and reason, not at every try.
    if (l.failing != e.file || l.last_error != error)
        AUDIT_LOG(4, "audit_courier: %s of report '%s' (line %llu) waits: %s; tried again with "
                     "backoff",
                  kind, e.name.c_str(), e.seq, error.c_str());
    l.failing = e.file;
    l.last_error = error;
    l.backoff_ms = l.backoff_ms ? std::min(l.backoff_ms * 2, BACKOFF_MAX_MS) : BACKOFF_FIRST_MS;
    l.next_try_ms = monotonic_ms() + l.backoff_ms;
    return false;
}

// Where the courier notes the newest ledger line it has made sure of a shipment (a token) for:
// "SEQ CHAIN". The chain hash tells a ledger started anew (after a break) from the one noted.
constexpr const char *CURSOR_FILES[AUDIT_OUTBOX_KINDS] = {"/var/lib/dax_audit/outbox.shipped",
                                                          "/var/lib/dax_audit/outbox.stamped"};

// Every ledger line after the one noted gets a shipment (a token), whoever entered it: a report
// the operator made with `daxaudit report`, a task end whose entry could not be recorded, or the
// whole ledger of a unit that ships for the first time. A line whose task end recorded its entry
// already is left as it is. Tokens are asked only for a name's newest line, which the files in
// the report area belong to, and only where the report area has none yet.
void catch_up(audit_outbox_kind kind)
{
    const std::string cursor_path = audit_path(CURSOR_FILES[kind]);
    std::string cursor;
    unsigned long long noted = 0;
    std::string noted_chain;
    if (audit_read_small(AT_FDCWD, cursor_path.c_str(), 256, &cursor) == 0) {
        char chain[80] = "";
        if (sscanf(cursor.c_str(), "%llu %70s", &noted, chain) == 2) noted_chain = chain;
        else noted = 0;
    }
    const std::string dir = audit_path(AUDIT_REPORT_DIR);
    file_ptr fp(fopen((dir + "/" + AUDIT_LEDGER_NAME).c_str(), "re"));
    if (!fp) return;
    std::string sig;
    audit_read_small(AT_FDCWD, (dir + "/" + AUDIT_LEDGER_SIG_NAME).c_str(), 1 << 16, &sig);
    // Lines after the noted one; all lines when the noted one is not in this ledger.
    std::vector<audit_ledger_entered> lines;
    bool found = noted == 0;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    audit_ledger_line newest;
    while ((n = getline(&buf, &cap, fp.get())) > 0) {
        std::string_view text(buf, static_cast<size_t>(n));
        if (text.back() != '\n') break; // an append in progress
        text.remove_suffix(1);
        audit_ledger_entered e;
        if (audit_ledger_parse(text, &e.line) != 0) continue;
        newest = e.line;
        if (e.line.seq == noted && e.line.chain == noted_chain) {
            found = true;
            lines.clear();
            continue;
        }
        if (audit_ledger_break_of(e.line)) continue;
        e.text = std::string(text);
        if (kind == AUDIT_OUTBOX_STAMP)
            // A name's newer line takes the place of its older one.
            std::erase_if(lines, [&](const audit_ledger_entered &o) {
                return o.line.name == e.line.name;
            });
        lines.push_back(std::move(e));
    }
    free(buf);
    if (!found && noted)
        AUDIT_LOG(4, "audit_courier: the ledger no longer holds line %llu that the archive was "
                     "last sure of; every line of the ledger is shipped again",
                  noted);
    for (audit_ledger_entered &e : lines) {
        audit_outbox_entry entry;
        entry.kind = kind;
        entry.name = e.line.name;
        entry.seq = e.line.seq;
        entry.fields["ledger_line"] = e.text;
        if (kind == AUDIT_OUTBOX_STAMP) {
            struct stat st;
            if (stat(audit_report_paths_of(entry.name.c_str()).of(AUDIT_REPORT_TOKEN).c_str(), &st) == 0)
                continue;
            entry.fields["destinations"] = "";
        }
        // ledger.sig signs the newest line only: the signature of that moment is known for it.
        if (kind == AUDIT_OUTBOX_SHIP && e.line.seq == newest.seq && !sig.empty())
            entry.fields["ledger_sig"] =
                audit_hex(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
        const std::string file = entry_file_name(entry);
        struct stat st;
        if (stat((audit_path(AUDIT_OUTBOX_DIR) + "/" + file).c_str(), &st) == 0) continue;
        if (audit_outbox_record(entry) != 0) return; // tried again at the next round
    }
    if (newest.seq && (newest.seq != noted || newest.chain != noted_chain)) {
        const std::string text = std::to_string(newest.seq) + " " + newest.chain + "\n";
        audit_fs_write_file(cursor_path.c_str(), text.data(), text.size(), 0600,
                            AUDIT_FS_EXACT_MODE);
    }
}

} // namespace

std::string audit_peer_shown(const std::string &url)
{
    // "scheme://user:secret@host/..." keeps its secret to itself.
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t host = scheme + 3;
    size_t path = url.find('/', host);
    size_t at = url.rfind('@', path == std::string::npos ? url.size() : path);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + url.substr(at + 1);
}

const char *audit_outbox_kind_name(audit_outbox_kind kind)
{
    return kind == AUDIT_OUTBOX_STAMP ? "stamp" : "ship";
}

const audit_peer_settings &audit_peers() { return peers; }

void audit_set_peers(const audit_peer_settings &settings) { peers = settings; }

bool audit_outbox_wanted(audit_outbox_kind kind)
{
    return kind == AUDIT_OUTBOX_SHIP ? !peers.archive_url.empty() : !peers.tsa_url.empty();
}

void audit_outbox_set_handler(audit_outbox_kind kind, audit_outbox_handler handler)
{
    handlers[kind] = handler;
}

int audit_outbox_record(const audit_outbox_entry &entry)
{
    std::string dir;
    const std::string file = entry_file_name(entry);
    int r = make_outbox(&dir);
    if (r == 0) {
        const std::string text = entry_text(entry);
        const std::string path = dir + "/" + file;
        const char *step = "";
        // Forced, then renamed into place and the directory forced: an entry is whole or
        // absent after a power cut, never torn.
        r = audit_fs_write_file(path.c_str(), text.data(), text.size(), 0600,
                                AUDIT_FS_EXACT_MODE | AUDIT_FS_OWN_DIR, &step);
        if (r < 0) {
            AUDIT_LOG(4, "audit_outbox: cannot record '%s': %s: %s", path.c_str(), step,
                      strerror(-r));
            return r;
        }
        AUDIT_LOG(0, "audit_outbox: %s of report '%s' (line %llu) recorded",
                  audit_outbox_kind_name(entry.kind), entry.name.c_str(), entry.seq);
        return 0;
    }
    AUDIT_LOG(4, "audit_outbox: cannot make '%s': %s; the %s of report '%s' is not recorded",
              dir.c_str(), strerror(-r), audit_outbox_kind_name(entry.kind), entry.name.c_str());
    return r;
}

std::vector<audit_outbox_entry> audit_outbox_list(int kind)
{
    std::vector<audit_outbox_entry> out;
    const std::string dir = audit_path(AUDIT_OUTBOX_DIR);
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return out;
    DIR *listing = fdopendir(dup(d.get()));
    if (!listing) return out;
    std::vector<std::string> names;
    while (struct dirent *de = readdir(listing)) {
        std::string n = de->d_name;
        if (n == "." || n == ".." || n.find(".dax.") != std::string::npos) continue;
        names.push_back(n);
    }
    closedir(listing);
    // The names sort as the work was done: the kind, then the zero-padded sequence number.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        audit_outbox_entry e;
        std::string text;
        struct stat st {};
        if (fstatat(d.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            audit_read_small(d.get(), n.c_str(), ENTRY_MAX, &text) != 0 ||
            !parse_entry(text, &e)) {
            AUDIT_LOG(4, "audit_outbox: '%s/%s' is not an outbox entry; it is left alone",
                      dir.c_str(), n.c_str());
            continue;
        }
        if (kind >= 0 && e.kind != kind) continue;
        e.file = n;
        e.recorded = st.st_mtime;
        out.push_back(std::move(e));
    }
    return out;
}

int audit_outbox_remove(const audit_outbox_entry &entry)
{
    const std::string dir = audit_path(AUDIT_OUTBOX_DIR);
    const std::string path = dir + "/" + (entry.file.empty() ? entry_file_name(entry) : entry.file);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        AUDIT_LOG(4, "audit_outbox: cannot remove '%s': %s", path.c_str(), strerror(err));
        return -err;
    }
    // A done entry that came back after a power cut is only carried once more: the peers take
    // the same work twice without harm.
    sync_dir(dir);
    return 0;
}

void audit_courier_run(const volatile bool *stop, bool once)
{
    std::string dir;
    if (int r = make_outbox(&dir); r != 0)
        AUDIT_LOG(4, "audit_courier: cannot make '%s': %s", dir.c_str(), strerror(-r));
    unique_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch && inotify_add_watch(watch.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        watch.reset();
    lane lanes[AUDIT_OUTBOX_KINDS];
    std::string published;
    long caught_up_ms = 0;
    while (!*stop) {
        // At the start and every few minutes: a task end records its own shipment at once.
        if (!caught_up_ms || monotonic_ms() - caught_up_ms >= CATCH_UP_MS) {
            for (int k = 0; k < AUDIT_OUTBOX_KINDS; k++)
                if (audit_outbox_wanted(static_cast<audit_outbox_kind>(k)) && handlers[k])
                    catch_up(static_cast<audit_outbox_kind>(k));
            caught_up_ms = monotonic_ms();
        }
        const time_t now = time(nullptr);
        std::vector<audit_outbox_entry> waiting = audit_outbox_list();
        bool progressed = false;
        for (int k = 0; k < AUDIT_OUTBOX_KINDS; k++) {
            const auto kind = static_cast<audit_outbox_kind>(k);
            if (!handlers[k] || !audit_outbox_wanted(kind)) continue;
            lane &l = lanes[k];
            for (const auto &e : waiting) {
                if (e.kind != kind || l.held.count(e.file)) continue;
                if (peers.outbox_warn_seconds > 0 && now - e.recorded > peers.outbox_warn_seconds &&
                    l.warned.insert(e.file).second)
                    AUDIT_LOG(5, "audit_courier: the %s of report '%s' (line %llu) has waited "
                                 "%lld hours%s%s",
                              audit_outbox_kind_name(kind), e.name.c_str(), e.seq,
                              static_cast<long long>((now - e.recorded) / 3600),
                              l.last_error.empty() ? "" : ": ", l.last_error.c_str());
            }
            // In order: the first entry that is not held goes first, the others wait behind it.
            for (const auto &e : waiting) {
                if (*stop) break;
                if (e.kind != kind || l.held.count(e.file)) continue;
                if (l.next_try_ms && monotonic_ms() < l.next_try_ms && l.failing == e.file) break;
                if (!carry(l, e, now)) break;
                progressed = true;
            }
        }
        if (progressed) waiting = audit_outbox_list();
        publish(lanes, waiting, now);
        if (once) break;
        // Sleeps until new work is recorded, the next try is due, or a minute has passed
        // (for the oldest entry's age and the warning).
        long wait = 60 * 1000;
        for (const lane &l : lanes)
            if (l.next_try_ms) wait = std::min(wait, std::max(0L, l.next_try_ms - monotonic_ms()));
        if (progressed) wait = 0;
        if (watch) {
            struct pollfd p {watch.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait)) > 0) {
                char buf[4096];
                while (read(watch.get(), buf, sizeof buf) > 0) {
                }
                // New work: a lane that backs off for an entry still waits for it; one that
                // was idle starts at once.
            }
        } else {
            struct timespec ts {wait / 1000, (wait % 1000) * 1000000};
            nanosleep(&ts, nullptr);
        }
    }
}

void audit_courier_start()
{
    if (!audit_outbox_wanted(AUDIT_OUTBOX_SHIP) && !audit_outbox_wanted(AUDIT_OUTBOX_STAMP))
        return;
    if (courier_pid > 0 || courier_stopping) return;
    courier_started = time(nullptr);
    pid_t pid = audit_worker_fork_service("outbox courier");
    if (pid < 0) return;
    if (pid == 0) {
        static volatile bool never = false;
        audit_courier_run(&never, false);
        _exit(0);
    }
    courier_pid = pid;
    AUDIT_LOG(0, "audit_courier: courier %d carries the outbox%s%s", static_cast<int>(pid),
              audit_outbox_wanted(AUDIT_OUTBOX_SHIP) ? " to the archive" : "",
              audit_outbox_wanted(AUDIT_OUTBOX_STAMP) ? " to the time-stamping authority" : "");
}

bool audit_courier_reaped(int pid, int status)
{
    if (pid <= 0 || pid != courier_pid) return false;
    courier_pid = 0;
    if (!courier_stopping) {
        char why[80];
        if (WIFSIGNALED(status))
            snprintf(why, sizeof why, "was killed by signal %d (%s)", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
        else
            snprintf(why, sizeof why, "exited with status %d", WEXITSTATUS(status));
        AUDIT_LOG(4, "audit_courier: courier %d %s; a new one starts within %ld s, and the "
                     "outbox waits for it",
                  pid, why, COURIER_RESTART_S);
    }
    return true;
}

void audit_courier_tick()
{
    if (courier_pid || courier_stopping) return;
    if (time(nullptr) - courier_started < COURIER_RESTART_S) return;
    audit_courier_start();
}

void audit_courier_stop()
{
    courier_stopping = true;
    if (courier_pid <= 0) return;
    // Nothing is lost: an entry leaves the outbox only once its peer has confirmed it.
    kill(courier_pid, SIGKILL);
    int status = 0;
    while (waitpid(courier_pid, &status, 0) < 0 && errno == EINTR) {
    }
    courier_pid = 0;
}

// ---- options --------------------------------------------------------------------------------

const char AUDIT_PEERS_USAGE[] =
    "      --archive URL           ship every report to this S3 bucket with Object Lock\n"
    "                                (http(s)://HOST[:PORT]/BUCKET[/PREFIX])\n"
    "      --archive-credentials FILE  the archive's access key id and secret key, one per\n"
    "                                line (default: the systemd credential 'archive')\n"
    "      --archive-retain DAYS   COMPLIANCE retention of shipped objects (default 3650)\n"
    "      --archive-region NAME   the archive's signing region (default us-east-1)\n"
    "      --outbox-warn-after HOURS  warn when a shipment or token has waited this long\n"
    "                                (default 24)\n"
    "      --tsa URL               request an RFC 3161 time-stamp token for every report\n"
    "      --tsa-timeout SECONDS   how long a task end waits for its token (default 5); a\n"
    "                                token not had then is requested again later\n";

int audit_peers_take_options(int *argc, char **argv, std::string *message)
{
    enum { ARCHIVE, CREDENTIALS, RETAIN, REGION, WARN, TSA, TSA_TIMEOUT };
    audit_peer_settings set = peers;
    bool credentials_given = false;
    auto number = [](const std::string &value, unsigned long long max, unsigned long long *out,
                     std::string *wants) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(value.c_str(), &end, 10);
        if (value[0] == '-' || *end || errno || v == 0 || v > max) {
            *wants = "a whole number from 1 to " + std::to_string(max);
            return false;
        }
        *out = v;
        return true;
    };
    auto url = [](const std::string &value, std::string *out, std::string *wants) {
        if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
            *wants = "an http:// or https:// URL";
            return false;
        }
        *out = value;
        return true;
    };
    int r = audit_take_daemon_options(
        argc, argv,
        {"--archive", "--archive-credentials", "--archive-retain", "--archive-region",
         "--outbox-warn-after", "--tsa", "--tsa-timeout"},
        [&](int which, const std::string &value, std::string *wants) {
            unsigned long long v = 0;
            switch (which) {
            case ARCHIVE:
                return url(value, &set.archive_url, wants);
            case CREDENTIALS: {
                char *abs = value[0] == '/' ? nullptr : realpath(".", nullptr);
                set.archive_credentials = abs ? std::string(abs) + "/" + value : value;
                free(abs);
                credentials_given = true;
                return true;
            }
            case RETAIN:
                // A retention in COMPLIANCE mode cannot be shortened: a hundred years is the
                // most a typing slip may cost.
                if (!number(value, 36500, &v, wants)) return false;
                set.archive_retain_days = static_cast<unsigned>(v);
                return true;
            case REGION:
                set.archive_region = value;
                return true;
            case WARN:
                if (!number(value, 24 * 365, &v, wants)) return false;
                set.outbox_warn_seconds = static_cast<long>(v) * 3600;
                return true;
            case TSA:
                return url(value, &set.tsa_url, wants);
            case TSA_TIMEOUT:
                if (!number(value, 600, &v, wants)) return false;
                set.tsa_timeout_ms = static_cast<long>(v) * 1000;
                return true;
            }
            return false;
        },
        message);
    if (r != 0) return r;
    if (!credentials_given && set.archive_credentials.empty())
        if (const char *creds = getenv("CREDENTIALS_DIRECTORY"); creds && *creds)
            set.archive_credentials = std::string(creds) + "/archive";
    if (!set.archive_url.empty() && set.archive_credentials.empty()) {
        *message = "daxauditd: option '--archive' needs '--archive-credentials FILE' (or the "
                   "systemd credential 'archive')";
        return -1;
    }
    peers = set;
    return 0;
}
