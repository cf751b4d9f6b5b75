// Signed SHA-256 manifests of the report files (in the report area, at every destination and
// beside a sign request's signature file) and the hash-chained report ledger. Owns the two
// formats: the manifest is exactly what `sha256sum` writes, so that `sha256sum -c` checks it,
// and its signature exactly what `openssl dgst -sha256 -sign` makes, so that
// `openssl dgst -sha256 -verify` checks it; nothing of ours is needed to check either.
#include "audit_manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <tuple>

#include <openssl/err.h>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "handles.h"

namespace {

// A manifest we would replace is small: four lines of at most a few hundred bytes.
constexpr size_t AUDIT_MANIFEST_MAX = 64 * 1024;
// The longest RSA signature keygen makes (16384 bits).
constexpr off_t AUDIT_SIG_MAX = 2048;

bool is_hex64(std::string_view s)
{
    if (s.size() != 2 * AUDIT_SHA256_LEN) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string sha256_hex(std::string_view data)
{
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(data.data(), data.size(), md);
    return audit_hex(md, sizeof md);
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The whole of a small regular file; 0 or -errno (-EFBIG beyond max).
int read_small(int dir, const char *name, size_t max, std::string *out)
{
    unique_fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    if (static_cast<uint64_t>(st.st_size) > max) return -EFBIG;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    *out = std::move(text);
    return 0;
}

int write_all(int fd, const char *p, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Signs a manifest text into *sig with the unit's key; logged on failure.
int sign_text(const char *who, const std::string &text, const std::string &path, std::string *sig)
{
    if (audit_sign_sha256(text.data(), text.size(), sig) == 0) return 0;
    AUDIT_LOG(4, "%s: '%s' cannot be signed; its manifest stays unsigned", who, path.c_str());
    return -1;
}

} // namespace

// ---- Manifest --------------------------------------------------------------------------

std::string audit_manifest_text(const std::vector<audit_manifest_entry> &entries)
{
    std::string out;
    for (const audit_manifest_entry &e : entries) {
        // sha256sum marks a line whose name needs escapes with a leading backslash.
        bool escape = e.name.find_first_of("\\\n") != std::string::npos;
        if (escape) out += '\\';
        out += e.sha256;
        out += "  ";
        for (char c : e.name) {
            if (escape && c == '\\')
                out += "\\\\";
            else if (escape && c == '\n')
                out += "\\n";
            else
                out += c;
        }
        out += '\n';
    }
    return out;
}

int audit_manifest_parse(std::string_view text, std::vector<audit_manifest_entry> *out,
                         std::string *why)
{
    std::vector<audit_manifest_entry> entries;
    size_t lineno = 0;
    auto bad = [&](const char *what) {
        if (why) *why = "line " + std::to_string(lineno) + ": " + what;
        return -EINVAL;
    };
    while (!text.empty()) {
        lineno++;
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return bad("no line feed at its end");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        bool escaped = !line.empty() && line[0] == '\\';
        if (escaped) line.remove_prefix(1);
        if (line.size() < 2 * AUDIT_SHA256_LEN + 3 || !is_hex64(line.substr(0, 64)) ||
            line.substr(64, 2) != "  ")
            return bad("not \"SHA256  NAME\"");
        std::string name;
        for (size_t i = 66; i < line.size(); i++) {
            char c = line[i];
            if (escaped && c == '\\') {
                if (++i == line.size()) return bad("an escape at the end of the name");
                if (line[i] == '\\')
                    c = '\\';
                else if (line[i] == 'n')
                    c = '\n';
                else
                    return bad("an unknown escape in the name");
            }
            name += c;
        }
        entries.push_back({std::string(line.substr(0, 64)), std::move(name)});
    }
    if (entries.empty()) {
        if (why) *why = "no entries";
        return -EINVAL;
    }
    *out = std::move(entries);
    return 0;
}

std::string audit_manifest_path_of(const audit_report_paths &paths)
{
    std::string_view xml = paths.xml;
    if (ends_with(xml, ".xml")) xml.remove_suffix(4);
    return std::string(xml) + AUDIT_MANIFEST_SUFFIX;
}

std::string audit_manifest_name_for_signature(std::string_view sign_name)
{
    if (ends_with(sign_name, ".xml")) sign_name.remove_suffix(4);
    return std::string(sign_name) + AUDIT_MANIFEST_SUFFIX;
}

int audit_manifest_report(const char *name, const audit_report_paths &paths)
{
    const std::string dir = dir_of(paths.xml);
    // The four files in the order they are named everywhere, by their place in the report area.
    const struct {
        const std::string &path;
        std::string entry;
    } files[] = {
        {paths.xml, base_of(paths.xml)},
        {paths.sign, base_of(paths.sign)},
        {paths.html, "html/" + base_of(paths.html)},
        {paths.pdf, "pdf/" + base_of(paths.pdf)},
    };
    std::vector<audit_manifest_entry> entries;
    for (const auto &f : files) {
        unsigned char md[AUDIT_SHA256_LEN];
        if (int r = audit_sha256_file(f.path.c_str(), md); r < 0) {
            // A rendering or signature that was not made is simply not listed; the report's
            // own failure lines say why.
            AUDIT_LOG(r == -ENOENT ? 0 : 4, "audit_manifest_report: '%s' not listed: %s",
                      f.path.c_str(), strerror(-r));
            continue;
        }
        entries.push_back({audit_hex(md, sizeof md), f.entry});
    }
    if (entries.empty() || entries[0].name != files[0].entry) {
        AUDIT_LOG(4, "audit_manifest_report: no report '%s' to list; no manifest",
                  paths.xml.c_str());
        return -1;
    }
    const std::string text = audit_manifest_text(entries);
    const std::string manifest = audit_manifest_path_of(paths);
    const char *step = "";
    if (int r = audit_fs_write_file(manifest.c_str(), text.data(), text.size(), 0644,
                                    AUDIT_FS_EXACT_MODE, &step);
        r < 0) {
        AUDIT_LOG(4, "audit_manifest_report: cannot write '%s': %s: %s", manifest.c_str(), step,
                  strerror(-r));
        return -1;
    }
    int result = 0;
    std::string sig;
    const std::string sig_path = manifest + ".sig";
    if (sign_text("audit_manifest_report", text, manifest, &sig) != 0) {
        result = -1;
    } else if (int r = audit_fs_write_file(sig_path.c_str(), sig.data(), sig.size(), 0644,
                                           AUDIT_FS_EXACT_MODE, &step);
               r < 0) {
        AUDIT_LOG(4, "audit_manifest_report: cannot write '%s': %s: %s", sig_path.c_str(), step,
                  strerror(-r));
        result = -1;
    }
    // The ledger holds the report whether or not its manifest could be signed: its line is
    // what shows a report removed later.
    if (audit_ledger_append(dir, name, sha256_hex(text), audit_clock(nullptr)) != 0) result = -1;
    return result;
}

int audit_manifest_deliver(const audit_report_paths &paths, const char *dst)
{
    const std::string manifest = audit_manifest_path_of(paths);
    std::string text;
    int r = read_small(AT_FDCWD, manifest.c_str(), AUDIT_MANIFEST_MAX, &text);
    if (r == -ENOENT) return 0;
    std::vector<audit_manifest_entry> entries;
    std::string why;
    if (r < 0 || audit_manifest_parse(text, &entries, &why) != 0) {
        AUDIT_LOG(4, "audit_manifest_deliver: cannot read '%s': %s", manifest.c_str(),
                  r < 0 ? strerror(-r) : why.c_str());
        return -1;
    }
    // A manifest left by an earlier report of the same name is not this report's.
    unsigned char md[AUDIT_SHA256_LEN];
    if (entries[0].name != base_of(paths.xml) || audit_sha256_file(paths.xml.c_str(), md) != 0 ||
        entries[0].sha256 != audit_hex(md, sizeof md)) {
        AUDIT_LOG(4, "audit_manifest_deliver: '%s' does not list '%s' as it is; no manifest for '%s'",
                  manifest.c_str(), paths.xml.c_str(), dst);
        return -1;
    }
    // The report area's names become the destination's: D.xml, D_sign.xml, D.html, D.pdf. The
    // hashes stay those the ledger holds: a copy that failed or changed on the way shows.
    const std::string base = base_of(dst);
    const struct {
        std::string from, to;
    } names[] = {
        {base_of(paths.xml), base + ".xml"},
        {base_of(paths.sign), base + "_sign.xml"},
        {"html/" + base_of(paths.html), base + ".html"},
        {"pdf/" + base_of(paths.pdf), base + ".pdf"},
    };
    std::vector<audit_manifest_entry> out;
    for (const auto &n : names)
        for (const audit_manifest_entry &e : entries)
            if (e.name == n.from) out.push_back({e.sha256, n.to});
    const std::string dst_text = audit_manifest_text(out);
    std::string sig;
    bool have_sig = sign_text("audit_manifest_deliver", dst_text, manifest, &sig) == 0;

    int result = 0;
    auto deliver = [&](const std::string &target, const std::string &data) {
        audit_event_target t;
        const char *step = "open directory";
        int rc = audit_open_event_target("audit_manifest_deliver", target.c_str(), &t);
        if (rc == -EPERM) step = "refused";
        if (rc == 0)
            rc = audit_fs_write_file_at(t.dir.get(), t.name.c_str(), target.c_str(), data.data(),
                                        data.size(), 0644, AUDIT_FS_EXACT_MODE, &step);
        if (rc < 0) {
            AUDIT_LOG(0, "audit_manifest_deliver: cannot write '%s': %s: %s", target.c_str(),
                      step, strerror(-rc));
            result = -1;
        }
    };
    deliver(std::string(dst) + AUDIT_MANIFEST_SUFFIX, dst_text);
    if (have_sig)
        deliver(std::string(dst) + AUDIT_MANIFEST_SIG_SUFFIX, sig);
    else
        result = -1;
    return result;
}

int audit_manifest_sign_request(const audit_event_target &signature, const char *sign_path,
                                const char *signed_name, const unsigned char *sha256)
{
    static const char who[] = "process_audit_sign_file";
    const std::string name = audit_manifest_name_for_signature(signature.name);
    const std::string sig_name = name + ".sig";
    const std::string dir = dir_of(sign_path);
    const std::string path = dir + "/" + name, sig_path = dir + "/" + sig_name;
    // Never in place of the file it describes.
    if (name == signed_name || sig_name == signed_name) {
        AUDIT_LOG(4, "%s: '%s' refused: the signed file itself", who, path.c_str());
        return -1;
    }
    const std::string text = audit_manifest_text({{audit_hex(sha256, AUDIT_SHA256_LEN), signed_name}});
    std::string sig;
    if (sign_text(who, text, path, &sig) != 0) return -1;

    // An earlier manifest (and the signature beside it) may be replaced; nothing else.
    bool earlier_manifest = false;
    auto is_manifest = [&](int dir_fd, const char *n) {
        std::string t;
        std::vector<audit_manifest_entry> e;
        earlier_manifest = read_small(dir_fd, n, AUDIT_MANIFEST_MAX, &t) == 0 &&
                           audit_manifest_parse(t, &e, nullptr) == 0;
        return earlier_manifest;
    };
    auto is_manifest_sig = [&](int dir_fd, const char *n) {
        struct stat st;
        return earlier_manifest && fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode) && st.st_size <= AUDIT_SIG_MAX;
    };
    audit_event_target m, s;
    if (audit_open_signature_companion(who, signature, name.c_str(), path.c_str(), is_manifest,
                                       &m) != 0)
        return -1;
    if (!m.replace) earlier_manifest = false;
    if (audit_open_signature_companion(who, signature, sig_name.c_str(), sig_path.c_str(),
                                       is_manifest_sig, &s) != 0)
        return -1;
    for (const auto &[target, data, p] : {std::tuple{&m, &text, &path}, {&s, &sig, &sig_path}}) {
        if (int rc = audit_write_signature(*target, p->c_str(), *data); rc != 0) {
            AUDIT_LOG(4, "%s: cannot write '%s': %s", who, p->c_str(), strerror(-rc));
            return -1;
        }
    }
    return 0;
}

// ---- Ledger ----------------------------------------------------------------------------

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
    return out;
}

std::string audit_ledger_chain(std::string_view prev, std::string_view fields)
{
    std::string data(prev);
    data += ' ';
    data += fields;
    return sha256_hex(data);
}

int audit_ledger_parse(std::string_view text, audit_ledger_line *out)
{
    std::vector<std::string_view> f;
    while (!text.empty() && f.size() < 6) {
        size_t sp = text.find(' ');
        f.push_back(text.substr(0, sp));
        text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    }
    if (f.size() != 5 || f[0].empty() || f[0].size() > 19 || f[2].empty()) return -EINVAL;
    audit_ledger_line l;
    for (char c : f[0]) {
        if (c < '0' || c > '9') return -EINVAL;
        l.seq = l.seq * 10 + static_cast<unsigned>(c - '0');
    }
    if (f[1].size() != 20 || f[1][4] != '-' || f[1][10] != 'T' || f[1][19] != 'Z') return -EINVAL;
    l.time = f[1];
    for (size_t i = 0; i < f[2].size(); i++) {
        char c = f[2][i];
        if (c == '%') {
            auto hex = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            if (i + 2 >= f[2].size()) return -EINVAL;
            int hi = hex(f[2][i + 1]), lo = hex(f[2][i + 2]);
            if (hi < 0 || lo < 0) return -EINVAL;
            c = static_cast<char>(hi << 4 | lo);
            i += 2;
        }
        l.name += c;
    }
    if (!is_hex64(f[3]) || !is_hex64(f[4])) return -EINVAL;
    l.manifest = f[3];
    l.chain = f[4];
    *out = std::move(l);
    return 0;
}

namespace {

// The last complete line of the ledger open as fd (size bytes), without its line feed; ""
// when there is none. *complete_size is where the complete lines end: bytes behind it are an
// append that a crash cut short. 0 or -errno.
int ledger_tail(int fd, off_t size, std::string *last, off_t *complete_size)
{
    off_t chunk = 4096;
    for (;;) {
        off_t from = size > chunk ? size - chunk : 0;
        std::string buf(static_cast<size_t>(size - from), '\0');
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t n = pread(fd, buf.data() + got, buf.size() - got,
                              from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -errno;
            if (n == 0) return -EIO;
            got += static_cast<size_t>(n);
        }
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

} // namespace

int audit_ledger_append(const std::string &dir, const char *name, const std::string &manifest,
                        time_t when)
{
    static const char who[] = "audit_ledger_append";
    const std::string path = dir + "/" + AUDIT_LEDGER_NAME;
    int fd_or_err = audit_create_own_file(who, path.c_str(), O_RDWR | O_APPEND, 0644);
    if (fd_or_err < 0) {
        AUDIT_LOG(4, "%s: cannot open '%s': %s; report '%s' not entered", who, path.c_str(),
                  strerror(-fd_or_err), name);
        return -1;
    }
    unique_fd fd(fd_or_err);
    // Held until the descriptor closes: the tail read, the append and ledger.sig belong together.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        AUDIT_LOG(4, "%s: cannot lock '%s': %s; report '%s' not entered", who, path.c_str(),
                  strerror(errno), name);
        return -1;
    }
    struct stat st;
    std::string last;
    off_t complete = 0;
    int r = fstat(fd.get(), &st) != 0 ? -errno : 0;
    if (r == 0) r = ledger_tail(fd.get(), st.st_size, &last, &complete);
    if (r < 0) {
        AUDIT_LOG(4, "%s: cannot read '%s': %s; report '%s' not entered", who, path.c_str(),
                  strerror(-r), name);
        return -1;
    }
    if (complete < st.st_size) {
        // Only an append that a crash cut short ends without a line feed; it was never
        // signed, and a line behind it would be unreadable.
        AUDIT_LOG(4, "%s: '%s' ends in %lld bytes of an unfinished line; they are removed", who,
                  path.c_str(), static_cast<long long>(st.st_size - complete));
        if (ftruncate(fd.get(), complete) != 0) {
            AUDIT_LOG(4, "%s: cannot cut '%s': %s; report '%s' not entered", who, path.c_str(),
                      strerror(errno), name);
            return -1;
        }
    }
    audit_ledger_line prev;
    prev.chain = AUDIT_LEDGER_GENESIS;
    if (!last.empty() && audit_ledger_parse(last, &prev) != 0) {
        AUDIT_LOG(4, "%s: the last line of '%s' is not a ledger line; report '%s' not entered",
                  who, path.c_str(), name);
        return -1;
    }

    audit_ledger_line line;
    line.seq = prev.seq + 1;
    char stamp[32];
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    line.time = stamp;
    line.name = name;
    line.manifest = manifest;
    const std::string fields = audit_ledger_fields(line);
    const std::string text = fields + " " + audit_ledger_chain(prev.chain, fields) + "\n";
    r = write_all(fd.get(), text.data(), text.size());
    if (r == 0 && fsync(fd.get()) != 0) r = -errno;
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
    std::string sig;
    const std::string sig_path = dir + "/" + AUDIT_LEDGER_SIG_NAME;
    if (audit_sign_sha256(text.data(), text.size(), &sig) != 0) {
        AUDIT_LOG(4, "%s: line %llu of '%s' cannot be signed; '%s' still signs the line before",
                  who, line.seq, path.c_str(), sig_path.c_str());
        return -1;
    }
    const char *step = "";
    if (int rc = audit_fs_write_file(sig_path.c_str(), sig.data(), sig.size(), 0644,
                                     AUDIT_FS_EXACT_MODE, &step);
        rc < 0) {
        AUDIT_LOG(4, "%s: cannot write '%s': %s: %s", who, sig_path.c_str(), step, strerror(-rc));
        return -1;
    }
    return 0;
}

bool audit_report_ledgered(const char *name, const audit_report_paths &paths)
{
    const std::string dir = dir_of(paths.xml);
    std::string manifest;
    std::vector<audit_manifest_entry> entries;
    std::string why;
    if (read_small(AT_FDCWD, audit_manifest_path_of(paths).c_str(), AUDIT_MANIFEST_MAX,
                   &manifest) != 0 ||
        audit_manifest_parse(manifest, &entries, &why) != 0 || entries.empty() ||
        entries[0].name != base_of(paths.xml))
        return false;
    for (const audit_manifest_entry &e : entries) {
        unsigned char md[AUDIT_SHA256_LEN];
        if (audit_sha256_file((dir + "/" + e.name).c_str(), md) != 0 ||
            audit_hex(md, sizeof md) != e.sha256)
            return false;
    }
    const std::string want = sha256_hex(manifest);
    file_ptr ledger(fopen((dir + "/" + AUDIT_LEDGER_NAME).c_str(), "re"));
    if (!ledger) return false;
    char *raw = nullptr;
    size_t cap = 0;
    bool found = false;
    ssize_t n;
    while (!found && (n = getline(&raw, &cap, ledger.get())) > 0) {
        if (raw[n - 1] != '\n') break; // a line cut off by a crash enters nothing
        audit_ledger_line line;
        found = audit_ledger_parse(std::string_view(raw, static_cast<size_t>(n - 1)), &line) == 0 &&
                line.name == name && line.manifest == want;
    }
    free(raw);
    return found;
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
    int r = read_small(AT_FDCWD, sig_path.c_str(), 1 << 16, &held);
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
              read_small(AT_FDCWD, manifest_path.c_str(), AUDIT_MANIFEST_MAX, &manifest) == 0 &&
              sha256_hex(manifest) == line.manifest &&
              read_small(AT_FDCWD, (manifest_path + ".sig").c_str(), 1 << 16, &manifest_sig) == 0 &&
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

bool audit_verify_sha256_sig(EVP_PKEY *key, const void *data, size_t size,
                             const std::string &sig)
{
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    bool ok = ctx && key &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()),
                               sig.size(), static_cast<const unsigned char *>(data), size) == 1;
    ERR_clear_error();
    return ok;
}
