// daxaudit archive check: a unit's ledger against the write-once archive. Every archived ledger
// line one chain whose newest line the pinned key signs; every report a line enters there with
// the manifest the line names and every file that manifest lists; every object under
// COMPLIANCE retention no shorter than asked; nothing hidden by a delete marker or overwritten;
// and, with --ledger, the unit's own ledger neither shorter than nor different from the
// archive's (a rollback).
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audit_crypto.h"
#include "audit_json.h"
#include "dax_audit_archive.h"
#include "dax_audit_ledger.h"
#include "dax_audit_manifest.h"
#include "dax_audit_sign.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"

namespace {

constexpr int CHECK_OK = 0, CHECK_TAMPERED = 1, CHECK_ERROR = 2, CHECK_UNCONFIRMED = 4;

int archive_usage(FILE *out, int status)
{
    fprintf(out,
            "usage: daxaudit archive check --archive URL --archive-credentials FILE --pubkey PEM\n"
            "                              [--ledger LEDGER] [--serial SERIAL] [--archive-retain DAYS]\n"
            "                              [--archive-region REGION] [--json]\n"
            "\n"
            "Checks what units shipped to the write-once archive at URL\n"
            "(http(s)://HOST[:PORT]/BUCKET[/PREFIX]): the archived ledger lines of each unit\n"
            "(SERIAL, default every unit the archive holds) one chain whose newest line the\n"
            "pinned key signs; each report's manifest as its line entered it and every file it\n"
            "lists, byte for byte; COMPLIANCE retention of at least DAYS (default 3650) on every\n"
            "object; no object deleted or overwritten. --ledger compares the unit's ledger with\n"
            "the archive's: a ledger shorter than or different from it was rolled back.\n"
            "FILE holds the access key id and the secret key, one per line.\n"
            "\n"
            "Exit status: 0 verified, 1 TAMPERED, 4 UNCONFIRMED (lines or objects not shipped\n"
            "yet), 2 usage or I/O error.\n");
    return status;
}

enum class result { ok, failed, missing };

struct finding {
    std::string name;
    result res;
    std::string detail;
};

struct report_out {
    std::vector<finding> found;
    void add(const std::string &name, result r, const std::string &detail)
    {
        found.push_back({name, r, detail});
    }
    int status() const
    {
        bool missing = false;
        for (const finding &f : found) {
            if (f.res == result::failed) return CHECK_TAMPERED;
            missing |= f.res == result::missing;
        }
        return missing ? CHECK_UNCONFIRMED : CHECK_OK;
    }
};

int print(const report_out &out, bool json)
{
    const int status = out.status();
    const char *word = status == CHECK_OK ? "verified" : status == CHECK_TAMPERED ? "TAMPERED"
                                                                                 : "UNCONFIRMED";
    auto text = [](result r) {
        return r == result::ok ? "ok" : r == result::failed ? "FAILED" : "missing";
    };
    if (json) {
        std::string s = "{\"checks\":[";
        for (size_t i = 0; i < out.found.size(); i++) {
            const finding &f = out.found[i];
            s += std::string(i ? "," : "") + "{\"name\":" + audit_json_string(f.name) +
                 ",\"result\":\"" +
                 (f.res == result::ok ? "ok" : f.res == result::failed ? "failed" : "missing") +
                 "\",\"detail\":" + audit_json_string(f.detail) + "}";
        }
        std::string lower = word;
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        s += "],\"verdict\":\"" + lower + "\"}\n";
        fputs(s.c_str(), stdout);
        return status;
    }
    for (const finding &f : out.found) {
        std::string label = f.name + ":";
        printf("%-11s%s: %s\n", label.c_str(), text(f.res), f.detail.c_str());
    }
    std::string verdict = word;
    for (const finding &f : out.found)
        if (status == CHECK_TAMPERED && f.res == result::failed) {
            verdict += ": the " + f.name + " check failed";
            break;
        }
    printf("%-11s%s\n", "verdict:", verdict.c_str());
    return status;
}

// "2027-01-04T16:04:25.326Z" (or with nanoseconds) as a time; -1 when it is not one.
time_t parse_utc(const std::string &text)
{
    struct tm tm = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end) return -1;
    return timegm(&tm);
}

struct keyed {
    std::vector<audit_s3_version> versions; // newest first, as the store lists them
    bool hidden = false;                    // its newest is a delete marker
};

class unit_check {
  public:
    unit_check(audit_s3 &s3, const std::string &serial, EVP_PKEY *pinned, unsigned retain_days,
               report_out &out)
        : s3_(s3), serial_(serial), pinned_(pinned), retain_days_(retain_days), out_(out)
    {
    }

    // -1 with *why when the archive cannot be read.
    int run(const char *ledger, std::string *why)
    {
        std::vector<audit_s3_version> all;
        audit_s3_reply r = s3_.versions(s3_.key(serial_ + "/"), &all);
        if (r.status != 200) {
            *why = "listing " + serial_ + ": " + audit_archive_reply_text(r);
            return -1;
        }
        for (audit_s3_version &v : all) {
            keyed &k = keys_[v.key];
            if (k.versions.empty() && v.delete_marker) k.hidden = true;
            if (v.delete_marker) {
                fail("deleted", v.key + ": a delete marker hides it (its locked versions are kept)");
                continue;
            }
            k.versions.push_back(std::move(v));
        }
        check_ledger_lines();
        check_reports();
        if (ledger) check_local(ledger);
        return 0;
    }

  private:
    void fail(const std::string &name, const std::string &detail)
    {
        out_.add(name, result::failed, serial_ + ": " + detail);
    }
    void missing(const std::string &name, const std::string &detail)
    {
        out_.add(name, result::missing, serial_ + ": " + detail);
    }

    // The version of key whose bytes have this SHA-256 (hex), checked by downloading; null
    // when none has. *any tells whether the key has a version at all.
    const audit_s3_version *matching(const std::string &key, const std::string &sha, bool *any)
    {
        auto it = keys_.find(key);
        *any = it != keys_.end() && !it->second.versions.empty();
        if (!*any) return nullptr;
        for (const audit_s3_version &v : it->second.versions) {
            unsigned char md[AUDIT_SHA256_LEN];
            audit_s3_reply r = s3_.get(key, v.version_id, nullptr, 0, md);
            if (r.status == 200 && audit_hex(md, sizeof md) == sha) return &v;
        }
        return nullptr;
    }

    void check_retention(const std::string &key, const audit_s3_version &v)
    {
        std::string mode, until;
        audit_s3_reply r = s3_.retention(key, v.version_id, &mode, &until);
        time_t made = parse_utc(v.last_modified), ends = parse_utc(until);
        if (r.status != 200 || mode != "COMPLIANCE") {
            fail("retention", key + " is not under COMPLIANCE retention (" +
                                  (r.status == 200 ? "mode '" + mode + "'"
                                                   : audit_archive_reply_text(r)) +
                                  ")");
        } else if (made < 0 || ends < 0 ||
                   ends + 86400 < made + static_cast<time_t>(retain_days_) * 86400) {
            fail("retention", key + " is kept only until " + until + ", less than " +
                                  std::to_string(retain_days_) + " days after it was shipped");
        } else {
            retained_++;
        }
    }

    void check_ledger_lines()
    {
        const std::string base = s3_.key(serial_ + "/ledger/");
        for (auto &[key, k] : keys_) {
            if (key.compare(0, base.size(), base) != 0 || k.versions.empty()) continue;
            std::string rest = key.substr(base.size());
            bool sig = rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".sig") == 0;
            if (sig) rest.resize(rest.size() - 4);
            if (rest.size() != 20 || rest.find_first_not_of("0123456789") != std::string::npos) {
                fail("ledger", key + ": not a ledger line's name");
                continue;
            }
            unsigned long long seq = strtoull(rest.c_str(), nullptr, 10);
            std::set<std::string> etags;
            for (const audit_s3_version &v : k.versions) etags.insert(v.etag);
            if (etags.size() > 1)
                fail("ledger", key + " was shipped again with other bytes (" +
                                   std::to_string(k.versions.size()) + " versions)");
            std::string body;
            audit_s3_reply r = s3_.get(key, k.versions.back().version_id, &body, 1 << 16);
            if (r.status != 200) {
                fail("ledger", key + ": " + audit_archive_reply_text(r));
                continue;
            }
            check_retention(key, k.versions.back());
            if (sig) {
                sigs_[seq] = body;
                continue;
            }
            audit_ledger_line l;
            if (body.empty() || body.back() != '\n' ||
                audit_ledger_parse(std::string_view(body).substr(0, body.size() - 1), &l) != 0 ||
                l.seq != seq) {
                fail("ledger", key + " is not the ledger line " + std::to_string(seq));
                continue;
            }
            lines_[seq] = {body, l};
        }
        if (lines_.empty()) {
            missing("ledger", "the archive holds no ledger line of this unit");
            return;
        }
        // One chain from the first line on; a line not there yet leaves a gap the chain cannot
        // cross (the lines after it are then vouched for by their own signatures only).
        std::string prev = AUDIT_LEDGER_GENESIS;
        unsigned long long expect = 1;
        size_t gaps = 0, breaks = 0;
        for (auto &[seq, entry] : lines_) {
            const audit_ledger_line &l = entry.second;
            if (seq != expect) {
                missing("ledger", "lines " + std::to_string(expect) + " to " +
                                      std::to_string(seq - 1) + " are not in the archive (yet)");
                gaps++;
            } else if (audit_ledger_chain(prev, audit_ledger_fields(l)) != l.chain) {
                fail("chain", "archived line " + std::to_string(seq) +
                                  ": its chain hash does not follow from the line before");
                breaks++;
            }
            prev = l.chain;
            expect = seq + 1;
        }
        for (auto &[seq, sig] : sigs_) {
            auto it = lines_.find(seq);
            if (it == lines_.end()) continue;
            const std::string &text = it->second.first;
            if (!audit_verify_sha256_sig(pinned_, text.data(), text.size(), sig))
                fail("signature", "the archived ledger.sig of line " + std::to_string(seq) +
                                      " is not the pinned key's signature of that line");
        }
        const unsigned long long newest = lines_.rbegin()->first;
        if (!sigs_.count(newest))
            missing("signature", "the newest archived line " + std::to_string(newest) +
                                     " has no ledger.sig in the archive");
        if (gaps == 0 && breaks == 0)
            out_.add("chain", result::ok,
                     serial_ + ": archived lines 1 to " + std::to_string(newest) +
                         " one chain, the newest signed by the pinned key");
    }

    void check_reports()
    {
        std::map<std::string, unsigned long long> newest;
        for (auto &[seq, entry] : lines_) newest[entry.second.name] = seq;
        size_t checked = 0, bad = 0;
        for (auto &[seq, entry] : lines_) {
            const audit_ledger_line &l = entry.second;
            if (audit_ledger_break_of(l)) continue;
            const std::string who = l.name + " (line " + std::to_string(seq) + ")";
            const std::string dir = s3_.key(serial_ + "/reports/" + l.name + "/");
            const std::string mkey = dir + l.name + AUDIT_MANIFEST_SUFFIX;
            bool any = false;
            const audit_s3_version *mv = matching(mkey, l.manifest, &any);
            if (!mv) {
                // A report made again later ships its files with its later line.
                if (newest[l.name] != seq) continue;
                if (any) fail("report", who + ": the archive's manifest is not the one the line entered");
                else missing("report", who + ": its manifest is not in the archive (yet)");
                bad++;
                continue;
            }
            check_retention(mkey, *mv);
            std::string mtext, sig;
            s3_.get(mkey, mv->version_id, &mtext, AUDIT_MANIFEST_MAX);
            // Its signature: the pinned key's over the manifest the line entered.
            const std::string skey = dir + l.name + AUDIT_MANIFEST_SIG_SUFFIX;
            auto sit = keys_.find(skey);
            const audit_s3_version *sv = nullptr;
            if (sit != keys_.end())
                for (const audit_s3_version &v : sit->second.versions)
                    if (s3_.get(skey, v.version_id, &sig, 1 << 16).status == 200 &&
                        audit_verify_sha256_sig(pinned_, mtext.data(), mtext.size(), sig)) {
                        sv = &v;
                        break;
                    }
            if (sv) {
                check_retention(skey, *sv);
            } else if (sit == keys_.end() || sit->second.versions.empty()) {
                missing("report", who + ": " + skey + " is not in the archive (yet)");
                bad++;
            } else {
                fail("report", who + ": " + skey + " is not the pinned key's signature of its manifest");
                bad++;
            }
            std::vector<audit_manifest_entry> listed;
            std::string why;
            if (audit_manifest_parse(mtext, &listed, &why) != 0) {
                fail("report", who + ": its archived manifest is unreadable: " + why);
                bad++;
                continue;
            }
            for (const audit_manifest_entry &e : listed) {
                const std::string key = dir + e.name.substr(e.name.rfind('/') + 1);
                const audit_s3_version *v = matching(key, e.sha256, &any);
                if (!v) {
                    if (any) fail("report", who + ": " + key + " is not the file its manifest lists");
                    else missing("report", who + ": " + key + " is not in the archive (yet)");
                    bad++;
                    continue;
                }
                check_retention(key, *v);
                // What a reader of the archive gets first is the report the newest line of
                // its name entered: a version put over it later (object lock keeps the shipped
                // one, but not from being shadowed) is an attack on the archive.
                if (newest[l.name] == seq && v != &keys_[key].versions.front()) {
                    fail("report", who + ": " + key + " was shipped over with other bytes (" +
                                       std::to_string(keys_[key].versions.size()) +
                                       " versions; the one its manifest lists is kept)");
                    bad++;
                }
            }
            checked++;
        }
        if (bad == 0 && checked)
            out_.add("reports", result::ok,
                     serial_ + ": " + std::to_string(checked) +
                         " reports, each manifest as its line entered it and every file it lists");
        if (retained_)
            out_.add("retention", result::ok,
                     serial_ + ": " + std::to_string(retained_) +
                         " objects under COMPLIANCE retention of at least " +
                         std::to_string(retain_days_) + " days");
    }

    void check_local(const char *ledger)
    {
        FILE *f = fopen(ledger, "re");
        if (!f) {
            fail("local", std::string("the ledger ") + ledger + " cannot be read: " + strerror(errno));
            return;
        }
        std::map<unsigned long long, std::string> local;
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        size_t at = 0, broken = 0;
        while ((n = getline(&buf, &cap, f)) > 0) {
            at++;
            std::string text(buf, static_cast<size_t>(n));
            audit_ledger_line l;
            if (text.back() != '\n' ||
                audit_ledger_parse(std::string_view(text).substr(0, text.size() - 1), &l) != 0) {
                broken++;
                continue;
            }
            local[l.seq] = text;
        }
        free(buf);
        fclose(f);
        if (broken)
            fail("local", std::to_string(broken) + " lines of " + ledger + " are not ledger lines");
        size_t differ = 0, unshipped = 0;
        for (auto &[seq, text] : local) {
            auto it = lines_.find(seq);
            if (it == lines_.end()) {
                unshipped++;
            } else if (it->second.first != text) {
                fail("local", "line " + std::to_string(seq) + " of " + ledger +
                                  " is not the line the archive holds: the ledger was rewritten");
                differ++;
            }
        }
        const unsigned long long local_max = local.empty() ? 0 : local.rbegin()->first;
        const unsigned long long archived_max = lines_.empty() ? 0 : lines_.rbegin()->first;
        for (auto &[seq, entry] : lines_)
            if (!local.count(seq)) {
                fail("local", std::string(ledger) + " has no line " + std::to_string(seq) +
                                  " (" + entry.second.name + ") that the archive holds: " +
                                  (seq > local_max ? "the ledger was rolled back"
                                                   : "a line was removed"));
                differ++;
                if (seq > local_max) break;
            }
        if (unshipped)
            missing("local", std::to_string(unshipped) + " lines of " + ledger +
                                 " are not in the archive yet (the unit ships them when it can)");
        if (!differ && !broken)
            out_.add("local", result::ok,
                     serial_ + ": " + ledger + " holds every archived line (1 to " +
                         std::to_string(archived_max) + ") unchanged");
    }

    audit_s3 &s3_;
    std::string serial_;
    EVP_PKEY *pinned_;
    unsigned retain_days_;
    report_out &out_;
    std::map<std::string, keyed> keys_;
    std::map<unsigned long long, std::pair<std::string, audit_ledger_line>> lines_;
    std::map<unsigned long long, std::string> sigs_;
    size_t retained_ = 0;
};

int archive_check(int argc, char **argv)
{
    const char *url = nullptr, *creds_path = nullptr, *pubkey = nullptr, *ledger = nullptr,
               *serial = nullptr, *retain = nullptr, *region = nullptr;
    bool json = false;
    std::vector<const char *> operands;
    int rc = daxaudit_parse_args("archive check", argc, argv,
                                 {{"--archive", &url},
                                  {"--archive-credentials", &creds_path},
                                  {"--pubkey", &pubkey},
                                  {"--ledger", &ledger},
                                  {"--serial", &serial},
                                  {"--archive-retain", &retain},
                                  {"--archive-region", &region},
                                  {"--json", nullptr, &json}},
                                 0, &operands);
    if (rc == DAXAUDIT_HELP) return archive_usage(stdout, 0);
    if (rc != 0) return rc;
    if (!url || !creds_path || !pubkey)
        return daxaudit_usage_error("archive check",
                                    "--archive, --archive-credentials and --pubkey are needed");
    unsigned long days = 3650;
    if (retain) {
        char *end = nullptr;
        days = strtoul(retain, &end, 10);
        if (!*retain || *end || days == 0 || days > 36500)
            return daxaudit_usage_error("archive check", "--archive-retain takes 1 to 36500 days");
    }
    evm_set_log_sink(nullptr, 1);
    audit_archive_location where;
    std::string why;
    if (audit_archive_parse_url(url, &where, &why) != 0)
        return daxaudit_usage_error("archive check", "%s", why.c_str());
    audit_archive_credentials creds;
    if (creds.load(creds_path, &why) != 0) return daxaudit_fail(CHECK_ERROR, "archive check: %s", why.c_str());
    evp_pkey_ptr pinned = audit_public_key_from_file(pubkey);
    if (!pinned)
        return daxaudit_fail(CHECK_ERROR, "archive check: %s holds no PEM public key", pubkey);
    audit_s3 s3(where, region ? region : "us-east-1", &creds);

    std::vector<std::string> serials;
    if (serial) {
        serials.push_back(serial);
    } else if (audit_archive_serials(s3, &serials, &why) != 0) {
        return daxaudit_fail(CHECK_ERROR, "archive check: %s", why.c_str());
    }
    if (ledger && serials.size() != 1)
        return daxaudit_usage_error("archive check",
                                    "the archive holds %zu units; name the ledger's with --serial",
                                    serials.size());
    report_out out;
    if (serials.empty()) out.add("archive", result::missing, "the archive holds no unit's reports");
    for (const std::string &s : serials) {
        unit_check check(s3, s, pinned.get(), static_cast<unsigned>(days), out);
        if (check.run(ledger, &why) != 0)
            return daxaudit_fail(CHECK_ERROR, "archive check: %s", why.c_str());
    }
    return print(out, json);
}

} // namespace

int daxaudit_archive(int argc, char **argv)
{
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        return archive_usage(stdout, 0);
    if (argc < 2 || strcmp(argv[1], "check") != 0) {
        daxaudit_fail(2, "archive: the one command is 'check'");
        return archive_usage(stderr, 2);
    }
    return archive_check(argc - 1, argv + 1);
}
