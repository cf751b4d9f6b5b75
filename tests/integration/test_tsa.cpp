// Time-stamp tokens from a real TSA on loopback: the client against a TSA that answers, is away
// or misbehaves; the token of a real daemon's report in the report area and at every
// destination, checked by `openssl ts -verify` alone and by daxaudit verify, tampered; the TSA
// down at a task's end and its token fetched later by the courier; a ledger rolled back or
// rewritten below a witnessed line; a unit clock two hours off.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_json.h"
#include "daemon_test.h"
#include "dax_audit_ledger.h"
#include "dax_audit_outbox.h"
#include "dax_audit_tsa.h"
#include "dax_test.h"
#include "tsa_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::run_result;
using dax_test::test_tsa;
using dax_test::write_file;

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

void flip(const std::string &path, size_t at)
{
    std::string t = read_file(path);
    ASSERT_LT(at, t.size()) << path;
    t[at] ^= 0x01;
    write_file(path, t);
}

run_result openssl_ts_verify(const std::string &data, const std::string &tsr, const std::string &ca)
{
    return dax_test::run(
        {"/usr/bin/openssl", "ts", "-verify", "-data", data, "-in", tsr, "-CAfile", ca});
}

// ---- The client, in this process --------------------------------------------------------

class TsaClient : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    test_tsa tsa{root.dir};
};

TEST_F(TsaClient, AReplyIsKeptOnlyWhenItProvesWhatWasAsked)
{
    const std::string data =
        "1 2027-01-04T16:00:00Z R-1 " + std::string(64, 'a') + " " + std::string(64, 'b') + "\n";
    struct Case {
        test_tsa::mode mode;
        bool down;
        audit_tsa_outcome outcome;
        const char *why; // in the reason given
    };
    static const Case cases[] = {
        {test_tsa::honest, false, AUDIT_TSA_STAMPED, ""},
        {test_tsa::honest, true, AUDIT_TSA_AWAY, "onnect"},
        {test_tsa::garbage, false, AUDIT_TSA_AWAY, "no time-stamp reply"},
        {test_tsa::huge, false, AUDIT_TSA_AWAY, "larger than 64 KiB"},
        {test_tsa::silent, false, AUDIT_TSA_AWAY, "imed out"},
        {test_tsa::other_nonce, false, AUDIT_TSA_AWAY, "nonce mismatch"},
        {test_tsa::other_imprint, false, AUDIT_TSA_AWAY, "message imprint mismatch"},
        {test_tsa::redirect, false, AUDIT_TSA_REFUSED, "redirect, which is not followed"},
        {test_tsa::server_error, false, AUDIT_TSA_AWAY, "HTTP 503"},
        {test_tsa::rejection, false, AUDIT_TSA_REFUSED, "rejection"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.down ? " (down)" : ""));
        tsa.set_mode(c.mode);
        if (c.down) tsa.down();
        std::string reply = "untouched", why;
        EXPECT_EQ(audit_tsa_request(tsa.url(), data, 1000, &reply, &why), c.outcome) << why;
        EXPECT_TRUE(has(why, c.why)) << why;
        if (c.down) tsa.up();
        if (c.outcome != AUDIT_TSA_STAMPED) {
            EXPECT_EQ(reply, "untouched");
            continue;
        }
        // What a third party checks later: the CA, the data, the time.
        audit_tsa_token_info info;
        ASSERT_EQ(audit_tsa_check(reply, data, tsa.ca_file().c_str(), &info, &why), 0) << why;
        EXPECT_LE(std::abs(info.time - time(nullptr)), 60);
        EXPECT_TRUE(has(info.tsa, "Test TSA")) << info.tsa;
        std::string changed = data;
        changed[0] = '2';
        EXPECT_NE(audit_tsa_check(reply, changed, tsa.ca_file().c_str(), &info, &why), 0);
        EXPECT_TRUE(has(why, "message imprint mismatch")) << why;
        EXPECT_NE(audit_tsa_check(reply, data, tsa.other_ca_file().c_str(), &info, &why), 0);
        EXPECT_TRUE(has(why, "certificate verify error") || has(why, "verify")) << why;
        std::string cut = reply.substr(0, reply.size() - 1);
        EXPECT_NE(audit_tsa_check(cut, data, nullptr, &info, &why), 0);
    }
}

TEST_F(TsaClient, TheLateHandlerStampsTheAreaAndTheDestinationsStillThere)
{
    root.use_in_process();
    root.make_working_areas();
    const std::string area = root.path("/var/log/dax_audit");
    // Three destinations: one that holds the report, one whose drive is gone, one whose
    // prefix holds another report's copies by now.
    const std::string kept = root.dir + "/mnt/kept/C", gone = root.dir + "/mnt/gone/C",
                      taken = root.dir + "/mnt/taken/C";
    const std::vector<audit_manifest_entry> files = {{std::string(64, '1'), "C.xml"},
                                                     {std::string(64, '2'), "C_sign.xml"}};
    const std::vector<audit_manifest_entry> others = {{std::string(64, '3'), "C.xml"},
                                                      {std::string(64, '2'), "C_sign.xml"}};
    for (const auto &[dst, listed] : {std::pair{kept, files}, std::pair{taken, others}}) {
        fs::create_directories(fs::path(dst).parent_path());
        write_file(dst + ".xml", "<AuditReport/>");
        write_file(dst + ".sha256", audit_manifest_text(listed));
    }
    audit_ledger_line l;
    l.seq = 7;
    l.time = "2027-01-04T16:00:00Z";
    l.name = "R-7";
    l.manifest = audit_tsa_area_manifest_sha256(files, "R-7");
    l.chain = audit_ledger_chain(AUDIT_LEDGER_GENESIS, audit_ledger_fields(l));
    audit_outbox_entry e;
    e.kind = AUDIT_OUTBOX_STAMP;
    e.name = "R-7";
    e.seq = 7;
    e.fields["ledger_line"] = audit_ledger_text(l);
    e.fields["destinations"] = kept + "\n" + gone + "\n" + taken + "\n";
    audit_peer_settings peers;
    peers.tsa_url = tsa.url();
    peers.tsa_timeout_ms = 1000;
    audit_set_peers(peers);

    struct Case {
        const char *what;
        test_tsa::mode mode;
        bool down, bad_entry;
        audit_outbox_result result;
    };
    static const Case cases[] = {
        {"TSA away", test_tsa::honest, true, false, AUDIT_OUTBOX_AGAIN},
        {"TSA refuses", test_tsa::rejection, false, false, AUDIT_OUTBOX_HELD},
        {"not a ledger line", test_tsa::honest, false, true, AUDIT_OUTBOX_HELD},
        {"TSA back", test_tsa::honest, false, false, AUDIT_OUTBOX_DONE},
        {"done again: the token kept is delivered", test_tsa::garbage, false, false,
         AUDIT_OUTBOX_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tsa.set_mode(c.mode);
        if (c.down) tsa.down();
        audit_outbox_entry entry = e;
        if (c.bad_entry) entry.fields["ledger_line"] = "7 not a line";
        std::string error;
        EXPECT_EQ(audit_tsa_stamp_late(entry, &error), c.result) << error;
        if (c.down) tsa.up();
        EXPECT_EQ(exists(area + "/R-7.tsr"), c.result == AUDIT_OUTBOX_DONE);
    }
    EXPECT_EQ(tsa.stamped(), 1) << "a token already in the report area is not asked for again";
    const std::string stamped = audit_ledger_text(l) + "\n";
    EXPECT_EQ(read_file(area + "/R-7.ledger"), stamped);
    EXPECT_EQ(read_file(kept + ".ledger"), stamped);
    EXPECT_EQ(read_file(kept + ".tsr"), read_file(area + "/R-7.tsr"));
    EXPECT_FALSE(exists(gone + ".tsr"));
    EXPECT_FALSE(exists(taken + ".tsr"));
    run_result r = openssl_ts_verify(kept + ".ledger", kept + ".tsr", tsa.ca_file());
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // The report made again under its name before its old line's token came: the files beside
    // it are the new line's, and no token of the old line goes there.
    audit_ledger_line again = l;
    again.seq = 8;
    again.chain = audit_ledger_chain(l.chain, audit_ledger_fields(again));
    write_file(area + "/ledger", audit_ledger_text(l) + "\n" + audit_ledger_text(again) + "\n");
    fs::remove(area + "/R-7.tsr");
    fs::remove(area + "/R-7.ledger");
    std::string error;
    EXPECT_EQ(audit_tsa_stamp_late(e, &error), AUDIT_OUTBOX_DONE) << error;
    EXPECT_FALSE(exists(area + "/R-7.tsr"));
    EXPECT_EQ(tsa.stamped(), 1);
    audit_set_peers({});
}

// ---- Through the real daemon ------------------------------------------------------------

class Tsa : public dax_test::daemon_test {
  protected:
    test_tsa tsa{root.dir};
    dax_test::daemon_proc daemon{root};
    const std::string d1 = root.dir + "/mnt/dest1/2026-0142";
    const std::string d2 = root.dir + "/mnt/dest2/2026-0142";

    void start(long timeout_s = 5)
    {
        ASSERT_TRUE(daemon.start({"--tsa", tsa.url(), "--tsa-timeout", std::to_string(timeout_s)}))
            << root.log();
    }
    // Runs the example task to its nth end and returns the report's name (the ledger's newest).
    std::string run_task(size_t nth = 1)
    {
        replay(example());
        EXPECT_TRUE(dax_test::wait_until(
            [&] { return dax_test::log_lines(root, "Processed task finish <2>").size() >= nth; },
            std::chrono::seconds(60)))
            << root.log();
        std::string t = read_file(reports + "/ledger");
        audit_ledger_line l;
        size_t from = t.rfind('\n', t.size() - 2);
        from = from == std::string::npos ? 0 : from + 1;
        EXPECT_EQ(audit_ledger_parse(t.substr(from, t.size() - 1 - from), &l), 0) << t;
        return l.name;
    }
    std::string ledger_line(size_t n)
    {
        std::string t = read_file(reports + "/ledger");
        size_t at = 0;
        for (size_t i = 1; i < n; i++) at = t.find('\n', at) + 1;
        return t.substr(at, t.find('\n', at) + 1 - at);
    }
    run_result verify(const std::vector<std::string> &args)
    {
        std::vector<std::string> a = {"verify"};
        a.insert(a.end(), args.begin(), args.end());
        a.insert(a.end(), {"--pubkey", root.pubkey_file, "--tsa-ca", tsa.ca_file()});
        return dax_test::daxaudit(root, a);
    }
};

TEST_F(Tsa, EveryReportCarriesATokenThatOpensslAloneVerifies)
{
    start();
    const std::string name = run_task();
    const std::string area = reports + "/" + name;
    ASSERT_TRUE(exists(area + ".tsr")) << root.log();
    EXPECT_EQ(read_file(area + ".ledger"), ledger_line(1));
    for (const std::string &d : {d1, d2}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(read_file(d + ".tsr"), read_file(area + ".tsr"));
        EXPECT_EQ(read_file(d + ".ledger"), ledger_line(1));
        run_result o = openssl_ts_verify(d + ".ledger", d + ".tsr", tsa.ca_file());
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_TRUE(has(o.out, "Verification: OK")) << o.out;
    }
    // The line's manifest field is the SHA-256 of the report area's manifest.
    run_result sum = dax_test::run({"/usr/bin/sha256sum", area + ".sha256"});
    audit_ledger_line l;
    std::string line = ledger_line(1);
    ASSERT_EQ(audit_ledger_parse(line.substr(0, line.size() - 1), &l), 0);
    EXPECT_EQ(sum.out.substr(0, 64), l.manifest);
    // At a destination, the README's rebuild of that manifest from the destination's own.
    run_result rebuilt = dax_test::run(
        {"/bin/sh", "-c",
         "awk -v n=\"$1\" '{f=$2; if (f ~ /_sign\\.xml$/) f=n\"_sign.xml\"; else if (f ~ "
         "/\\.xml$/) f=n\".xml\"; else if (f ~ /\\.html$/) f=\"html/\"n\".html\"; else "
         "f=\"pdf/\"n\".pdf\"; print $1\"  \"f}' \"$2\" | sha256sum",
         "sh", name, d2 + ".sha256"});
    EXPECT_EQ(rebuilt.out.substr(0, 64), l.manifest) << rebuilt.err;

    for (const std::string &file :
         {area + ".xml", root.dir + "/var/log/dax_audit/pdf/" + name + ".pdf", d1 + ".xml",
          d2 + ".html"}) {
        SCOPED_TRACE(file);
        run_result v = verify({file});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_TRUE(has(v.out, "token:     ok: ")) << v.out;
        EXPECT_TRUE(has(v.out, "clock:     ok: ")) << v.out;
        EXPECT_TRUE(has(v.out, "tsa time:  ok: 20")) << v.out;
    }
    // The report, made before its line, names the token it asks for in its Signature section.
    const std::string html = read_file(d1 + ".html");
    EXPECT_TRUE(has(html, "data-section=\"time-stamp\"")) << html;
    EXPECT_TRUE(has(html, name + ".tsr, an RFC 3161 token over this report's ledger line"));
    EXPECT_TRUE(has(html, tsa.url()));
    EXPECT_TRUE(has(html, "openssl ts -verify -data " + name + ".ledger -in " + name + ".tsr"));
    EXPECT_TRUE(dax_test::log_lines(root, "no time-stamp token").empty()) << root.log();
    EXPECT_EQ(
        dax_test::log_lines(root, "time-stamp token of report '" + name + "' delivered").size(), 2u)
        << root.log();
}

TEST_F(Tsa, AChangedByteInTheTokenOrTheLineIsCaught)
{
    start();
    run_task();
    const std::string token = read_file(d1 + ".tsr"), line = read_file(d1 + ".ledger");
    struct Case {
        const char *what;
        std::string file;
        size_t at;
    };
    const size_t imprint = token.find(std::string("\x04\x20", 2));
    ASSERT_NE(imprint, std::string::npos);
    const Case cases[] = {
        {"the token's signature", d1 + ".tsr", token.size() - 5},
        {"the token's stamped imprint", d1 + ".tsr", imprint + 3},
        {"the line's chain hash", d1 + ".ledger", line.size() - 3},
        {"the line's time", d1 + ".ledger", line.find('T') + 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flip(c.file, c.at);
        run_result o = openssl_ts_verify(d1 + ".ledger", d1 + ".tsr", tsa.ca_file());
        EXPECT_NE(o.status, 0) << o.out;
        run_result v = verify({d1 + ".xml"});
        EXPECT_EQ(v.status, 1) << v.out;
        EXPECT_TRUE(has(v.out, "token:     FAILED: ")) << v.out;
        EXPECT_TRUE(has(v.out, "TAMPERED: the token check failed")) << v.out;
        write_file(d1 + ".tsr", token);
        write_file(d1 + ".ledger", line);
    }
    // A genuine token and line of another report beside this one: it stamps another manifest.
    EXPECT_EQ(verify({d1 + ".xml"}).status, 0);
    run_task(2);
    fs::copy_file(root.dir + "/mnt/dest1/2026-0142-2.tsr", d1 + ".tsr",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(root.dir + "/mnt/dest1/2026-0142-2.ledger", d1 + ".ledger",
                  fs::copy_options::overwrite_existing);
    run_result v = verify({d1 + ".xml"});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(has(v.out, "the token stamps another report")) << v.out;
}

TEST_F(Tsa, ATsaDownAtTheEndGivesTheReportAtOnceAndTheTokenLater)
{
    tsa.down();
    start(1);
    const std::string name = run_task();
    wait_finished(2, 0);
    EXPECT_TRUE(exists(d1 + ".xml"));
    EXPECT_FALSE(exists(d1 + ".tsr"));
    ASSERT_TRUE(dax_test::wait_for_log(root, "no time-stamp token for report '" + name))
        << root.log();
    // `daxaudit status` shows the token waiting.
    EXPECT_TRUE(dax_test::wait_until([&] {
        audit_json v;
        run_result st = dax_test::daxaudit(root, {"status", "--json"});
        return audit_json_parse(st.out, &v) == 0 && v["outbox"]["stamp"]["waiting"].number == 1;
    })) << dax_test::daxaudit(root, {"status"}).out;
    // Not verified yet, never tampered: the token is missing.
    run_result v = verify({d1 + ".xml"});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_TRUE(has(v.out, "token:     missing: ")) << v.out;

    tsa.up();
    for (const std::string &d : {d1, d2})
        ASSERT_TRUE(dax_test::wait_for_log(
            root, "late time-stamp token of report '" + name + "' delivered to " + d,
            std::chrono::seconds(90)))
            << root.log();
    EXPECT_TRUE(dax_test::wait_until([&] {
        return dax_test::dir_entries(root.path(AUDIT_OUTBOX_DIR)).empty();
    })) << "the entry leaves the outbox";
    EXPECT_EQ(read_file(reports + "/" + name + ".ledger"), ledger_line(1));
    run_result o = openssl_ts_verify(d2 + ".ledger", d2 + ".tsr", tsa.ca_file());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    v = verify({d2 + ".xml"});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_TRUE(has(v.out, "token:     ok: ")) << v.out;
}

TEST_F(Tsa, ALedgerRolledBackOrRewrittenBelowAWitnessedLineIsCaught)
{
    start();
    run_task(1);
    const std::string ledger = reports + "/ledger";
    const std::string head = root.path("/var/lib/dax_audit/ledger_head");
    // What whoever holds the unit's key keeps to roll the ledger back to: its first line.
    const std::string ledger1 = read_file(ledger), sig1 = read_file(reports + "/ledger.sig"),
                      head1 = exists(head) ? read_file(head) : "";
    const std::string second = run_task(2);
    const std::string witness = root.dir + "/mnt/dest1"; // holds both reports' tokens
    const std::vector<std::string> args = {"--ledger", ledger, "--witness", witness};
    run_result v = verify(args);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_TRUE(has(v.out, "witness:   ok: 2 witnessed lines held by the ledger as stamped"))
        << v.out;
    // A witness is only as good as its token: a line changed beside its token proves nothing
    // and says so.
    const std::string lab = root.dir + "/lab";
    fs::create_directories(lab);
    fs::copy_file(d1 + ".tsr", lab + "/x.tsr");
    write_file(lab + "/x.ledger", "9" + read_file(d1 + ".ledger").substr(1));
    v = verify({"--ledger", ledger, "--witness", lab});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(has(v.out, "x.tsr does not verify over " + lab + "/x.ledger")) << v.out;
    fs::remove_all(lab);
    ASSERT_EQ(daemon.stop(), 0);

    // Rolled back: line 1 and its ledger.sig, the second report's area files removed. The
    // ledger alone reads as whole.
    write_file(ledger, ledger1);
    write_file(reports + "/ledger.sig", sig1);
    if (!head1.empty()) write_file(head, head1, 0600);
    for (int r = 0; r < AUDIT_REPORT_ROLES; r++)
        fs::remove(reports + "/" +
                   audit_report_listed_name(static_cast<audit_report_role>(r), second));
    run_result plain =
        dax_test::daxaudit(root, {"verify", "--ledger", ledger, "--pubkey", root.pubkey_file});
    EXPECT_EQ(plain.status, 0) << "the rollback the ledger alone cannot tell\n" << plain.out;
    v = verify(args);
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(has(v.out, "the ledger lacks the witnessed line 2")) << v.out;

    // Rewritten from there on: another report made after the rollback takes line 2.
    ASSERT_TRUE(daemon.start()) << root.log();
    std::string other = example();
    other.replace(other.find("J. Marsh"), 8, "A. Other");
    replay(other);
    ASSERT_TRUE(dax_test::wait_until([&] {
        return dax_test::log_lines(root, "Processed task finish <2>").size() == 3;
    })) << root.log();
    v = verify(args);
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(has(v.out, "the ledger holds another line at the witnessed line 2")) << v.out;
}

TEST_F(Tsa, AUnitClockTwoHoursOffIsFlagged)
{
    // The TSA's clock two hours ahead of the unit's: the unit's is two hours behind.
    tsa.set_clock_offset(2 * 3600);
    start();
    run_task();
    run_result v = verify({d1 + ".xml"});
    EXPECT_EQ(v.status, 0) << "a warning, not a forgery\n" << v.out;
    EXPECT_TRUE(has(v.out, "clock:     WARNING: ")) << v.out;
    EXPECT_TRUE(has(v.out, "(2 h 0 min) after the unit's time: the unit's clock was behind"))
        << v.out;
}

} // namespace
