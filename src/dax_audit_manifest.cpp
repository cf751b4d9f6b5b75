// Signed SHA-256 manifests of the report files (in the report area, at every destination and
// beside a sign request's signature file), made from the digests the task-end job carries.
// Owns the two formats: the manifest is exactly what `sha256sum` writes, so that
// `sha256sum -c` checks it, and its signature exactly what `openssl dgst -sha256 -sign` makes,
// so that `openssl dgst -sha256 -verify` checks it; nothing of ours is needed to check either.
#include "dax_audit_manifest.h"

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
#include "dax_audit_ledger.h"
#include "dax_audit_sign.h"
#include "handles.h"

namespace {

// The longest RSA signature keygen makes (16384 bits).
constexpr off_t AUDIT_SIG_MAX = 2048;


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
        if (line.size() < 2 * AUDIT_SHA256_LEN + 3 || !audit_is_sha256_hex(line.substr(0, 64)) ||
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
    return paths.of(AUDIT_REPORT_MANIFEST);
}

std::string audit_manifest_name_for_signature(std::string_view sign_name)
{
    if (ends_with(sign_name, ".xml")) sign_name.remove_suffix(4);
    return std::string(sign_name) + AUDIT_MANIFEST_SUFFIX;
}

std::string audit_manifest_of(const audit_report_outcome &made,
                              std::string (*name_of)(audit_report_role, const std::string &),
                              const std::string &base)
{
    std::vector<audit_manifest_entry> entries;
    for (int r = 0; r < AUDIT_REPORT_FILES; r++) {
        auto role = static_cast<audit_report_role>(r);
        // A rendering or signature that was not made is simply not listed; the report's own
        // failure lines say why.
        if (!made.made(role)) continue;
        entries.push_back(
            {audit_hex(made.digest[r].sha256, AUDIT_SHA256_LEN), name_of(role, base)});
    }
    return audit_manifest_text(entries);
}

int audit_manifest_report(const char *name, const audit_report_paths &paths,
                          const audit_report_outcome &made, bool *written,
                          audit_ledger_entered *entered)
{
    static const char who[] = "audit_manifest_report";
    *written = false;
    if (!made.made(AUDIT_REPORT_XML)) {
        AUDIT_LOG(4, "%s: no report '%s' to list; no manifest", who, paths.xml.c_str());
        return -1;
    }
    const std::string text = audit_manifest_of(made, audit_report_listed_name, name);
    auto write = [&](const std::string &target, const std::string &data) {
        const char *step = "";
        int r = audit_fs_write_file(target.c_str(), data.data(), data.size(), 0644,
                                    AUDIT_FS_EXACT_MODE, &step);
        if (r < 0)
            AUDIT_LOG(4, "%s: cannot write '%s': %s: %s", who, target.c_str(), step, strerror(-r));
        return r < 0 ? -1 : 0;
    };
    const std::string manifest = paths.of(AUDIT_REPORT_MANIFEST);
    if (write(manifest, text) != 0) return -1;
    *written = true;
    std::string sig;
    int result = sign_text(who, text, manifest, &sig) == 0
                     ? write(paths.of(AUDIT_REPORT_MANIFEST_SIG), sig)
                     : -1;
    // The ledger holds the report whether or not its manifest could be signed: its line is
    // what shows a report removed later.
    if (audit_ledger_append(dir_of(paths.xml), name, audit_sha256_hex(text), audit_clock(nullptr),
                            entered) != 0)
        result = -1;
    return result;
}

int audit_manifest_deliver(const audit_report_paths &paths, const audit_report_outcome &made,
                           const char *dst, int *written)
{
    int put = 0;
    static const char who[] = "audit_manifest_deliver";
    // The report's names become the destination's: D.xml, D_sign.xml, D.html, D.pdf. The
    // hashes stay those the ledger holds: a copy that failed or changed on the way shows.
    const std::string base = base_of(dst);
    const std::string text = audit_manifest_of(made, audit_report_destination, base);
    int result = 0;
    auto write = [&](const std::string &target, const std::string &data) {
        audit_event_target t;
        const char *step = "open directory";
        int rc = audit_open_event_target(who, target.c_str(), &t);
        if (rc == -EPERM) step = "refused";
        if (rc == 0)
            rc = audit_fs_write_file_at(t.dir.get(), t.name.c_str(), target.c_str(), data.data(),
                                        data.size(), 0644, AUDIT_FS_EXACT_MODE, &step);
        if (rc < 0) {
            AUDIT_LOG(0, "%s: cannot write '%s': %s: %s", who, target.c_str(), step,
                      strerror(-rc));
            result = -1;
        } else {
            put++;
        }
        return rc < 0 ? -1 : 0;
    };
    // A key that cannot sign leaves the destination's manifest written, its signature missing.
    std::string sig;
    bool have_sig = sign_text(who, text, paths.of(AUDIT_REPORT_MANIFEST), &sig) == 0;
    write(audit_report_destination(AUDIT_REPORT_MANIFEST, dst), text);
    if (have_sig)
        write(audit_report_destination(AUDIT_REPORT_MANIFEST_SIG, dst), sig);
    else
        result = -1;
    if (written) *written = put;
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
    const std::string text =
        audit_manifest_text({{audit_hex(sha256, AUDIT_SHA256_LEN), signed_name}});
    std::string sig;
    if (sign_text(who, text, path, &sig) != 0) return -1;

    // An earlier manifest (and the signature beside it) may be replaced; nothing else.
    bool earlier_manifest = false;
    auto is_manifest = [&](int dir_fd, const char *n) {
        std::string t;
        std::vector<audit_manifest_entry> e;
        // A sign request's manifest lists its one file; a report's manifest is never replaced.
        earlier_manifest = audit_read_small(dir_fd, n, AUDIT_MANIFEST_MAX, &t) == 0 &&
                           audit_manifest_parse(t, &e, nullptr) == 0 && e.size() == 1;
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

std::string audit_manifest_report_listing(int dir, const std::string &name)
{
    std::string stem;
    if (int role = audit_report_role_of(name, &stem); role < 0 || role >= AUDIT_REPORT_FILES)
        return "";
    const std::string manifest = audit_report_destination(AUDIT_REPORT_MANIFEST, stem);
    const std::string sig_name = audit_report_destination(AUDIT_REPORT_MANIFEST_SIG, stem);
    std::string text, sig, want;
    std::vector<audit_manifest_entry> entries;
    if (audit_read_small(dir, manifest.c_str(), AUDIT_MANIFEST_MAX, &text) != 0 ||
        audit_manifest_parse(text, &entries, nullptr) != 0 || entries.size() < 2)
        return "";
    bool listed = false;
    for (const audit_manifest_entry &e : entries) listed = listed || e.name == name;
    // RSA with PKCS#1 v1.5 padding signs deterministically: a signature is checked by making it.
    if (!listed || audit_read_small(dir, sig_name.c_str(), 1 << 16, &sig) != 0 ||
        audit_sign_sha256(text.data(), text.size(), &want) != 0 || sig != want)
        return "";
    return manifest;
}

bool audit_report_ledgered(const char *name, const audit_report_paths &paths,
                           audit_report_outcome *made)
{
    const std::string dir = dir_of(paths.xml);
    std::string manifest;
    std::vector<audit_manifest_entry> entries;
    std::string why;
    if (audit_read_small(AT_FDCWD, audit_manifest_path_of(paths).c_str(), AUDIT_MANIFEST_MAX,
                   &manifest) != 0 ||
        audit_manifest_parse(manifest, &entries, &why) != 0 || entries.empty() ||
        entries[0].name != base_of(paths.xml))
        return false;
    // The ledger first: it is one small read, where the files may be large.
    audit_ledger_line line;
    if (audit_ledger_find(dir, name, &line) <= 0 || line.manifest != audit_sha256_hex(manifest))
        return false;
    audit_report_outcome found;
    for (const audit_manifest_entry &e : entries) {
        unsigned char md[AUDIT_SHA256_LEN];
        if (audit_sha256_file((dir + "/" + e.name).c_str(), md) != 0 ||
            audit_hex(md, sizeof md) != e.sha256)
            return false;
        for (int r = 0; r < AUDIT_REPORT_FILES; r++) {
            auto role = static_cast<audit_report_role>(r);
            if (audit_report_listed_name(role, name) != e.name) continue;
            memcpy(found.digest[r].sha256, md, sizeof md);
            if (role == AUDIT_REPORT_XML) found.written = true;
            if (role == AUDIT_REPORT_SIGNATURE) found.signed_ok = true;
            if (role == AUDIT_REPORT_HTML) found.html = true;
            if (role == AUDIT_REPORT_PDF) found.pdf = true;
        }
    }
    if (made) *made = found;
    return true;
}
