// The hash-chained report ledger: the line of each finished report appended under a lock and
// forced to storage, the chain hash that ties it to the line before, and the signature of the
// newest line beside it.
#include "dax_audit_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "dax_audit_manifest.h"
#include "dax_audit_sign.h"
#include "handles.h"

namespace {

} // namespace

std::string audit_ledger_fields(const audit_ledger_line &line)
{
    std::string out = std::to_string(line.seq) + " " + line.time + " ";
    for (unsigned char c : line.name) {
        if (c <= 0x20 || c == '%' || c == 0x7f) {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += " " + line.manifest;
    if (line.replaces) out += " replaces=" + std::to_string(line.replaces);
    if (line.renders) out += " renders=" + std::to_string(line.renders);
    return out;
}

std::string audit_ledger_chain(std::string_view prev, std::string_view fields)
{
    std::string data(prev);
    data += ' ';
    data += fields;
    return audit_sha256_hex(data);
}

std::string audit_ledger_text(const audit_ledger_line &line)
{
    const std::string fields = audit_ledger_fields(line);
    // The chain hash stays the fifth field; the replaced line's field follows it.
    const bool marked = line.replaces || line.renders;
    std::string text = fields;
    if (marked) text.resize(text.rfind(' '));
    text += " " + line.chain;
    if (marked) text += fields.substr(fields.rfind(' '));
    return text;
}

int audit_ledger_parse(std::string_view text, audit_ledger_line *out)
{
    std::vector<std::string_view> f;
    while (!text.empty() && f.size() < 7) {
        size_t sp = text.find(' ');
        f.push_back(text.substr(0, sp));
        text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    }
    if (f.size() < 5 || f.size() > 6 || f[0].empty() || f[0].size() > 19 || f[2].empty())
        return -EINVAL;
    auto number = [](std::string_view digits, unsigned long long *n) {
        if (digits.empty() || digits.size() > 19) return false;
        *n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            *n = *n * 10 + static_cast<unsigned>(c - '0');
        }
        return true;
    };
    audit_ledger_line l;
    if (!number(f[0], &l.seq)) return -EINVAL;
    if (f.size() == 6) {
        constexpr std::string_view replaces = "replaces=", renders = "renders=";
        std::string_view key = f[5].starts_with(replaces) ? replaces
                               : f[5].starts_with(renders) ? renders
                                                           : std::string_view();
        unsigned long long *to = key == replaces ? &l.replaces : &l.renders;
        if (key.empty() || !number(f[5].substr(key.size()), to) || *to == 0 || *to >= l.seq)
            return -EINVAL;
    }
    if (f[1].size() != 20 || f[1][4] != '-' || f[1][10] != 'T' || f[1][19] != 'Z') return -EINVAL;
    l.time = f[1];
    for (size_t i = 0; i < f[2].size(); i++) {
        char c = f[2][i];
        if (c == '%') {
            std::vector<unsigned char> byte;
            if (i + 2 >= f[2].size() || !audit_unhex(f[2].substr(i + 1, 2), &byte))
                return -EINVAL;
            c = static_cast<char>(byte[0]);
            i += 2;
        }
        l.name += c;
    }
    if (!audit_is_sha256_hex(f[3]) || !audit_is_sha256_hex(f[4])) return -EINVAL;
    l.manifest = f[3];
    l.chain = f[4];
    *out = std::move(l);
    return 0;
}

bool audit_ledger_break_of(const audit_ledger_line &line, std::string *what, std::string *seq)
{
    static constexpr std::string_view mark = "/break/";
    std::string_view n = line.name;
    if (n.substr(0, mark.size()) != mark) return false;
    n.remove_prefix(mark.size());
    size_t slash = n.find('/');
    if (slash == std::string_view::npos) return false;
    if (what) *what = n.substr(0, slash);
    if (seq) *seq = n.substr(slash + 1);
    return true;
}

namespace {

// What the next append of a name replaces (audit_ledger_replace_next).
struct {
    std::string name;
    unsigned long long seq = 0;
    bool renders = false; // "renders=seq" rather than "replaces=seq"
} pending_replacement;

} // namespace

void audit_ledger_replace_next(const std::string &name, unsigned long long seq)
{
    pending_replacement.name = name;
    pending_replacement.seq = seq;
    pending_replacement.renders = false;
}

void audit_ledger_renders_next(const std::string &name, unsigned long long seq)
{
    audit_ledger_replace_next(name, seq);
    pending_replacement.renders = true;
}

int audit_ledger_find(const std::string &dir, const std::string &name, audit_ledger_line *out)
{
    file_ptr ledger(fopen((dir + "/" + AUDIT_LEDGER_NAME).c_str(), "re"));
    if (!ledger) return errno == ENOENT ? 0 : -errno;
    char *raw = nullptr;
    size_t cap = 0;
    int found = 0;
    ssize_t n;
    while ((n = getline(&raw, &cap, ledger.get())) > 0) {
        if (raw[n - 1] != '\n') break; // a line cut off by a crash enters nothing
        audit_ledger_line line;
        if (audit_ledger_parse(std::string_view(raw, static_cast<size_t>(n - 1)), &line) == 0 &&
            line.name == name) {
            *out = std::move(line);
            found = 1;
        }
    }
    int err = ferror(ledger.get()) ? errno : 0;
    free(raw);
    return err ? -err : found;
}

namespace {
std::string head_file; // where the head is kept; "" when none

struct ledger_head {
    unsigned long long seq = 0;
    std::string chain = AUDIT_LEDGER_GENESIS;
};

// The kept head: 1 when there is one, 0 when none was kept yet, -1 when it cannot be read
// (logged).
int read_head(ledger_head *h)
{
    std::string text;
    int r = audit_read_small(AT_FDCWD, head_file.c_str(), 256, &text);
    if (r == -ENOENT) return 0;
    unsigned long long seq = 0;
    char chain[65] = "";
    if (r == 0 && sscanf(text.c_str(), "%llu %64s", &seq, chain) == 2 && audit_is_sha256_hex(chain)) {
        h->seq = seq;
        h->chain = chain;
        return 1;
    }
    AUDIT_LOG(5, "audit_ledger: the ledger's head '%s' cannot be read: %s", head_file.c_str(),
              r < 0 ? strerror(-r) : "not \"SEQ CHAIN\"");
    return -1;
}

// Keeps the head of the line just entered, forced to storage. Logged when it cannot.
void write_head(const audit_ledger_line &line)
{
    const std::string text = std::to_string(line.seq) + " " + line.chain + "\n";
    const char *step = "";
    if (int rc = audit_fs_write_file(head_file.c_str(), text.data(), text.size(), 0600,
                                     AUDIT_FS_EXACT_MODE, &step);
        rc < 0)
        AUDIT_LOG(5, "audit_ledger: cannot keep the ledger's head in '%s': %s: %s",
                  head_file.c_str(), step, strerror(-rc));
}

// The first size bytes of fd. 0 or -errno.
int read_prefix(int fd, off_t size, std::string *out)
{
    out->assign(static_cast<size_t>(size), '\0');
    ssize_t got = audit_pread_full(fd, out->data(), out->size(), 0);
    if (got < 0) return static_cast<int>(got);
    return static_cast<size_t>(got) == out->size() ? 0 : -EIO;
}

// Whether the ledger open as fd (its complete lines end at size, the newest is last) still
// holds the kept head: nullptr when it does (it may have grown since), else what happened to it.
const char *head_lost(int fd, off_t size, const std::string &last, const ledger_head &h)
{
    if (h.seq == 0) return nullptr;
    audit_ledger_line l;
    if (last.empty()) return "vanished";
    if (audit_ledger_parse(last, &l) != 0) return "changed";
    if (l.seq < h.seq) return "shrank";
    if (l.seq == h.seq) return l.chain == h.chain ? nullptr : "changed";
    // Lines were entered after the head was kept (a crash between a line and its head, or a
    // report made by the command-line tool): the line at the head's number must be the head.
    std::string text;
    if (read_prefix(fd, size, &text) != 0) return "changed";
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        if (audit_ledger_parse(std::string_view(text).substr(at, nl - at), &l) == 0 &&
            l.seq == h.seq)
            return l.chain == h.chain ? nullptr : "changed";
        at = nl + 1;
    }
    return "changed";
}

// The last complete line of the ledger open as fd (size bytes), without its line feed; ""
// when there is none. *complete_size is where the complete lines end: bytes behind it are an
// append that a crash cut short. 0 or -errno.
int ledger_tail(int fd, off_t size, std::string *last, off_t *complete_size)
{
    off_t chunk = 4096;
    for (;;) {
        off_t from = size > chunk ? size - chunk : 0;
        std::string buf(static_cast<size_t>(size - from), '\0');
        ssize_t got = audit_pread_full(fd, buf.data(), buf.size(), from);
        if (got < 0) return static_cast<int>(got);
        if (static_cast<size_t>(got) != buf.size()) return -EIO;
        size_t end = buf.rfind('\n');
        if (end == std::string::npos && from == 0) {
            *last = "";
            *complete_size = 0;
            return 0;
        }
        if (end != std::string::npos) {
            size_t begin = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
            if (begin != std::string::npos || from == 0) {
                begin = begin == std::string::npos ? 0 : begin + 1;
                *last = buf.substr(begin, end - begin);
                *complete_size = from + static_cast<off_t>(end) + 1;
                return 0;
            }
        }
        if (chunk >= (1 << 20)) return -EFBIG; // no ledger line is that long
        chunk *= 4;
    }
}

// Writes text at the end of fd and forces it to storage. 0 or -errno.
int write_line(int fd, const std::string &text)
{
    int r = audit_loop_write(fd, text.data(), text.size());
    if (r == 0 && fsync(fd) != 0) r = -errno;
    return r;
}

std::string utc_stamp(time_t when, const char *format)
{
    char stamp[32];
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(stamp, sizeof stamp, format, &tm);
    return stamp;
}

// The ledger, open for appending under its lock, with its newest complete line in *last and
// its size in st. A tail that a crash cut short is removed; with a kept head, a ledger that no
// longer holds it is moved aside and a new one begun with a break line. 0, or -1 (logged;
// what names the report for messages).
int open_ledger(const char *who, const std::string &dir, const char *what, unique_fd *out,
                std::string *last, struct stat *st)
{
    const std::string path = dir + "/" + AUDIT_LEDGER_NAME;
    const std::string aside =
        path + ".broken-" + utc_stamp(audit_clock(nullptr), "%Y%m%dT%H%M%SZ");
    ledger_head h;
    const char *lost = nullptr; // what happened to the ledger, as found first
    for (int attempt = 0;; attempt++) {
        int fd_or_err = audit_create_own_file(who, path.c_str(), O_RDWR | O_APPEND, 0644);
        if (fd_or_err < 0) {
            AUDIT_LOG(4, "%s: cannot open '%s': %s; %s", who, path.c_str(), strerror(-fd_or_err),
                      what);
            return -1;
        }
        unique_fd fd(fd_or_err);
        // Held until the descriptor closes: the tail read, the append and ledger.sig belong
        // together.
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            AUDIT_LOG(4, "%s: cannot lock '%s': %s; %s", who, path.c_str(), strerror(errno), what);
            return -1;
        }
        off_t complete = 0;
        int r = fstat(fd.get(), st) != 0 ? -errno : 0;
        if (r == 0) r = ledger_tail(fd.get(), st->st_size, last, &complete);
        if (r < 0) {
            AUDIT_LOG(4, "%s: cannot read '%s': %s; %s", who, path.c_str(), strerror(-r), what);
            return -1;
        }
        if (complete < st->st_size) {
            // Only an append that a crash cut short ends without a line feed; it was never
            // signed, and a line behind it would be unreadable.
            AUDIT_LOG(4, "%s: '%s' ends in %lld bytes of an unfinished line; they are removed", who,
                      path.c_str(), static_cast<long long>(st->st_size - complete));
            if (ftruncate(fd.get(), complete) != 0) {
                AUDIT_LOG(4, "%s: cannot cut '%s': %s; %s", who, path.c_str(), strerror(errno),
                          what);
                return -1;
            }
            st->st_size = complete;
        }
        if (!head_file.empty() && read_head(&h) == 1 && attempt == 0)
            lost = head_lost(fd.get(), st->st_size, *last, h);
        if (!lost) {
            *out = std::move(fd);
            return 0;
        }
        if (st->st_size > 0 && attempt == 0) {
            // Kept for whoever looks into it; the new ledger starts beside it.
            if (rename(path.c_str(), aside.c_str()) != 0) {
                AUDIT_LOG(5, "%s: '%s' %s since line %llu and cannot be moved aside: %s; %s", who,
                          path.c_str(), lost, h.seq, strerror(errno), what);
                return -1;
            }
            continue; // a new, empty ledger under its name
        }
        if (st->st_size > 0) {
            AUDIT_LOG(5, "%s: '%s' %s since line %llu again while it was being started anew; %s",
                      who, path.c_str(), lost, h.seq, what);
            return -1;
        }
        audit_ledger_line brk;
        brk.seq = 1;
        brk.time = utc_stamp(audit_clock(nullptr), "%Y-%m-%dT%H:%M:%SZ");
        brk.name = std::string("/break/") + lost + "/" + std::to_string(h.seq);
        brk.manifest = h.chain;
        const std::string fields = audit_ledger_fields(brk);
        brk.chain = audit_ledger_chain(AUDIT_LEDGER_GENESIS, fields);
        const std::string text = fields + " " + brk.chain + "\n";
        if (int w = write_line(fd.get(), text); w < 0) {
            AUDIT_LOG(5, "%s: '%s' %s since line %llu; its new first line cannot be written: %s; %s",
                      who, path.c_str(), lost, h.seq, strerror(-w), what);
            return -1;
        }
        fchmod(fd.get(), 0644);
        if (unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            d && fsync(d.get()) != 0 && errno != EINVAL)
            AUDIT_LOG(4, "%s: cannot sync '%s': %s", who, dir.c_str(), strerror(errno));
        write_head(brk);
        AUDIT_LOG(5, "%s: the ledger '%s' %s since line %llu (chain %s), the last the daemon "
                     "entered%s; a new ledger begins with a line that records the break, and "
                     "daxaudit verify --ledger shows it from now on",
                  who, path.c_str(), lost, h.seq, h.chain.c_str(),
                  attempt ? (", and is kept as '" + aside + "'").c_str() : "");
        *last = text.substr(0, text.size() - 1);
        st->st_size = static_cast<off_t>(text.size());
        // ledger.sig signs the new head; without it the line shows as not yet signed.
        std::string sig;
        if (audit_sign_sha256(text.data(), text.size(), &sig) == 0)
            audit_fs_write_file((dir + "/" + AUDIT_LEDGER_SIG_NAME).c_str(), sig.data(), sig.size(),
                                0644, AUDIT_FS_EXACT_MODE);
        *out = std::move(fd);
        return 0;
    }
}

} // namespace

void audit_ledger_keep_head(const std::string &file) { head_file = file; }

int audit_ledger_check_head(const std::string &dir)
{
    if (head_file.empty()) return 0;
    ledger_head h;
    int kept = read_head(&h);
    if (kept < 0) return -1;
    const std::string path = dir + "/" + AUDIT_LEDGER_NAME;
    if (kept == 0) {
        // The first start that keeps a head: it takes the ledger's as it is.
        unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        std::string last;
        off_t complete = 0;
        audit_ledger_line l;
        if (fd && fstat(fd.get(), &st) == 0 &&
            ledger_tail(fd.get(), st.st_size, &last, &complete) == 0 && !last.empty() &&
            audit_ledger_parse(last, &l) == 0)
            write_head(l);
        return 0;
    }
    unique_fd fd;
    std::string last;
    struct stat st;
    return open_ledger("audit_ledger_check_head", dir, "the ledger is not checked", &fd, &last,
                       &st);
}

int audit_ledger_append(const std::string &dir, const char *name, const std::string &manifest,
                        time_t when, audit_ledger_entered *entered)
{
    static const char who[] = "audit_ledger_append";
    const std::string path = dir + "/" + AUDIT_LEDGER_NAME;
    const std::string what = std::string("report '") + name + "' not entered";
    unique_fd fd;
    struct stat st;
    std::string last;
    if (open_ledger(who, dir, what.c_str(), &fd, &last, &st) != 0) return -1;
    int r = 0;
    audit_ledger_line prev;
    prev.chain = AUDIT_LEDGER_GENESIS;
    if (!last.empty() && audit_ledger_parse(last, &prev) != 0) {
        AUDIT_LOG(4, "%s: the last line of '%s' is not a ledger line; report '%s' not entered",
                  who, path.c_str(), name);
        return -1;
    }

    audit_ledger_line line;
    line.seq = prev.seq + 1;
    line.time = utc_stamp(when, "%Y-%m-%dT%H:%M:%SZ");
    line.name = name;
    line.manifest = manifest;
    if (pending_replacement.seq && pending_replacement.name == name) {
        (pending_replacement.renders ? line.renders : line.replaces) = pending_replacement.seq;
        pending_replacement = {};
    }
    line.chain = audit_ledger_chain(prev.chain, audit_ledger_fields(line));
    std::string text = audit_ledger_text(line) + "\n";
    r = write_line(fd.get(), text);
    if (r < 0) {
        AUDIT_LOG(4, "%s: cannot append to '%s': %s; report '%s' not entered", who, path.c_str(),
                  strerror(-r), name);
        // A part of the line may have reached the file: the next append cuts it off.
        return -1;
    }
    if (st.st_size == 0) {
        // A new ledger: readable by whoever reads the reports, whatever the umask, and its
        // name must last as well as its line.
        fchmod(fd.get(), 0644);
        unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d && fsync(d.get()) != 0 && errno != EINVAL)
            AUDIT_LOG(4, "%s: cannot sync '%s': %s", who, dir.c_str(), strerror(errno));
    }
    if (!head_file.empty()) write_head(line);
    if (entered) {
        entered->line = line;
        entered->text = text.substr(0, text.size() - 1);
        entered->sig.clear();
    }
    // The line is entered from here on. A ledger.sig that cannot be replaced now still signs
    // an earlier line: verify shows the lines after it as not yet signed, and the next append
    // or start signs the newest.
    std::string sig;
    const std::string sig_path = dir + "/" + AUDIT_LEDGER_SIG_NAME;
    if (audit_sign_sha256(text.data(), text.size(), &sig) != 0) {
        AUDIT_LOG(4, "%s: line %llu of '%s' cannot be signed; '%s' still signs an earlier line",
                  who, line.seq, path.c_str(), sig_path.c_str());
        return 0;
    }
    const char *step = "";
    if (int rc = audit_fs_write_file(sig_path.c_str(), sig.data(), sig.size(), 0644,
                                     AUDIT_FS_EXACT_MODE, &step);
        rc < 0)
        AUDIT_LOG(4, "%s: cannot write '%s': %s: %s; it is replaced at the next report or start",
                  who, sig_path.c_str(), step, strerror(-rc));
    else if (entered)
        entered->sig = std::move(sig);
    return 0;
}

int audit_ledger_mend_head(const std::string &dir)
{
    static const char who[] = "audit_ledger_mend_head";
    const std::string path = dir + "/" + AUDIT_LEDGER_NAME;
    const std::string sig_path = dir + "/" + AUDIT_LEDGER_SIG_NAME;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 0 : -1;
    while (flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -1;
    struct stat st;
    std::string newest, before;
    off_t complete = 0, unused = 0;
    if (fstat(fd.get(), &st) != 0 || ledger_tail(fd.get(), st.st_size, &newest, &complete) != 0 ||
        newest.empty())
        return 0; // nothing signed yet, or a tail the next append cuts off
    off_t newest_at = complete - static_cast<off_t>(newest.size()) - 1;
    if (newest_at > 0 && ledger_tail(fd.get(), newest_at, &before, &unused) != 0) return -1;
    std::string held, want, want_before;
    int r = audit_read_small(AT_FDCWD, sig_path.c_str(), 1 << 16, &held);
    if (r != 0 && r != -ENOENT) return -1;
    // RSA with PKCS#1 v1.5 padding signs deterministically: a signature is checked by making it.
    if (audit_sign_sha256((newest + "\n").data(), newest.size() + 1, &want) != 0) return -1;
    if (r == 0 && held == want) return 0;
    // An append writes its line, then ledger.sig; a crash between the two leaves ledger.sig on
    // the line before (or, for the first line, no ledger.sig). Such a line is signed now only
    // when it follows from the line before and enters a manifest that the unit signed, so that
    // nothing is vouched for that the unit did not already sign.
    audit_ledger_line line, prev;
    prev.chain = AUDIT_LEDGER_GENESIS;
    bool vouched = audit_ledger_parse(newest, &line) == 0 &&
                   (before.empty() || audit_ledger_parse(before, &prev) == 0) &&
                   audit_ledger_chain(prev.chain, audit_ledger_fields(line)) == line.chain &&
                   line.seq == prev.seq + 1 && line.name.find('/') == std::string::npos;
    if (vouched) {
        if (before.empty())
            vouched = r == -ENOENT;
        else
            vouched = r == 0 &&
                      audit_sign_sha256((before + "\n").data(), before.size() + 1,
                                        &want_before) == 0 &&
                      held == want_before;
    }
    std::string manifest, manifest_sig, want_manifest_sig;
    const std::string manifest_path = dir + "/" + line.name + AUDIT_MANIFEST_SUFFIX;
    vouched = vouched &&
              audit_read_small(AT_FDCWD, manifest_path.c_str(), AUDIT_MANIFEST_MAX, &manifest) == 0 &&
              audit_sha256_hex(manifest) == line.manifest &&
              audit_read_small(AT_FDCWD, (manifest_path + ".sig").c_str(), 1 << 16, &manifest_sig) == 0 &&
              audit_sign_sha256(manifest.data(), manifest.size(), &want_manifest_sig) == 0 &&
              manifest_sig == want_manifest_sig;
    if (!vouched) {
        AUDIT_LOG(4, "%s: '%s' does not sign the newest line of '%s', and nothing the unit signed "
                     "vouches for that line; both are left as they are",
                  who, sig_path.c_str(), path.c_str());
        return -1;
    }
    const char *step = "";
    if (int rc = audit_fs_write_file(sig_path.c_str(), want.data(), want.size(), 0644,
                                     AUDIT_FS_EXACT_MODE, &step);
        rc < 0) {
        AUDIT_LOG(4, "%s: cannot write '%s': %s: %s", who, sig_path.c_str(), step, strerror(-rc));
        return -1;
    }
    AUDIT_LOG(4, "%s: line %llu of '%s' (report '%s') was entered but not yet signed when the "
                 "daemon stopped; '%s' signs it now",
              who, line.seq, path.c_str(), line.name.c_str(), sig_path.c_str());
    return 0;
}
