// The outbox: entries that survive as they were recorded, the courier's order and backoff, and
// the peers' options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dax_audit_ledger.h"
#include "dax_audit_outbox.h"
#include "dax_test.h"

using namespace dax_test;

namespace {

struct outbox_test : ::testing::Test {
    temp_root root{false};
    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        audit_peer_settings p;
        p.archive_url = "http://127.0.0.1:9/bucket";
        p.archive_credentials = "/dev/null";
        p.tsa_url = "http://127.0.0.1:9/tsa";
        audit_set_peers(p);
    }
    void TearDown() override
    {
        audit_set_peers({});
        audit_outbox_set_handler(AUDIT_OUTBOX_SHIP, nullptr);
        audit_outbox_set_handler(AUDIT_OUTBOX_STAMP, nullptr);
    }
};

audit_outbox_entry entry(audit_outbox_kind kind, unsigned long long seq, const std::string &name)
{
    audit_outbox_entry e;
    e.kind = kind;
    e.seq = seq;
    e.name = name;
    return e;
}

TEST_F(outbox_test, EntriesComeBackAsRecordedWhateverTheyHold)
{
    struct Case {
        const char *what;
        std::string name;
        std::string field;
    } cases[] = {
        {"plain", "CASE-17", "1 2027-01-04T10:00:00Z CASE-17 ab cd"},
        {"spaces and percent", "case 17 %41 copy", "a%b c\nd"},
        {"bytes beyond ASCII and controls", "\xc3\xa9t\xe9\x01\x7f", std::string("\0x\xff", 3)},
        {"a slash", "../../etc/passwd", ""},
        {"a long name", std::string(400, 'n'), std::string(70000, 'v')},
    };
    unsigned long long seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        audit_outbox_entry e = entry(AUDIT_OUTBOX_STAMP, seq++, c.name);
        e.fields["ledger_line"] = c.field;
        e.fields["destinations"] = "/mnt/a/x\n/mnt/b/y";
        ASSERT_EQ(audit_outbox_record(e), 0);
        // Recording the same work again leaves one entry.
        ASSERT_EQ(audit_outbox_record(e), 0);
        std::vector<audit_outbox_entry> got = audit_outbox_list(AUDIT_OUTBOX_STAMP);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.name);
        EXPECT_EQ(got[0].seq, e.seq);
        EXPECT_EQ(got[0].fields, e.fields);
        EXPECT_EQ(got[0].file.find('/'), std::string::npos);
        EXPECT_LE(got[0].file.size(), 255u);
        ASSERT_EQ(audit_outbox_remove(got[0]), 0);
        EXPECT_TRUE(audit_outbox_list().empty());
    }
}

TEST_F(outbox_test, ListingSortsBySequenceAndSkipsWhatIsNotAnEntry)
{
    for (unsigned long long seq : {10ULL, 9ULL, 100ULL})
        ASSERT_EQ(audit_outbox_record(entry(AUDIT_OUTBOX_SHIP, seq, "r" + std::to_string(seq))), 0);
    const std::string dir = root.path(AUDIT_OUTBOX_DIR);
    write_file(dir + "/ship-00000000000000000001-torn", "dax-outbox 1\nkind ship\nseq 1\nna");
    write_file(dir + "/notes.txt", "hello\n");
    symlink("/etc/passwd", (dir + "/ship-00000000000000000002-link").c_str());
    std::vector<audit_outbox_entry> got = audit_outbox_list();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].seq, 9u);
    EXPECT_EQ(got[1].seq, 10u);
    EXPECT_EQ(got[2].seq, 100u);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What the handlers were asked, in order, and what they answer.
std::vector<std::string> calls;
std::vector<audit_outbox_result> answers;
audit_outbox_result scripted(const audit_outbox_entry &e, std::string *error)
{
    calls.push_back(std::string(audit_outbox_kind_name(e.kind)) + " " + e.name);
    audit_outbox_result r = AUDIT_OUTBOX_DONE;
    if (!answers.empty()) {
        r = answers.front();
        answers.erase(answers.begin());
    }
    if (r != AUDIT_OUTBOX_DONE) *error = "the peer said no";
    return r;
}

TEST_F(outbox_test, CourierKeepsOrderBacksOffAndHoldsRefusals)
{
    audit_outbox_set_handler(AUDIT_OUTBOX_SHIP, scripted);
    audit_outbox_set_handler(AUDIT_OUTBOX_STAMP, scripted);
    ASSERT_EQ(audit_outbox_record(entry(AUDIT_OUTBOX_SHIP, 1, "a")), 0);
    ASSERT_EQ(audit_outbox_record(entry(AUDIT_OUTBOX_SHIP, 2, "b")), 0);
    ASSERT_EQ(audit_outbox_record(entry(AUDIT_OUTBOX_STAMP, 1, "a")), 0);
    const bool never = false;

    // The first shipment waits: the second waits behind it, the stamp goes its own way.
    calls.clear();
    answers = {AUDIT_OUTBOX_AGAIN, AUDIT_OUTBOX_DONE};
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"ship a", "stamp a"}));
    EXPECT_EQ(audit_outbox_list().size(), 2u);
    const std::string figures = read_file(root.path(AUDIT_OUTBOX_STATUS_FILE));
    EXPECT_NE(figures.find("\"waiting\": 2"), std::string::npos) << figures;
    EXPECT_NE(figures.find("the peer said no"), std::string::npos) << figures;
    EXPECT_NE(figures.find("\"peer\": \"http://127.0.0.1:9/bucket\""), std::string::npos);

    // A refusal is held aside and the next shipment goes on; the held one stays on storage.
    calls.clear();
    answers = {AUDIT_OUTBOX_HELD, AUDIT_OUTBOX_DONE};
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"ship a", "ship b"}));
    std::vector<audit_outbox_entry> left = audit_outbox_list();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "a");
    EXPECT_TRUE(exists(root.path(AUDIT_OUTBOX_DIR) + "/" + left[0].file));
}

// A ledger line as the ledger holds it, chained to prev.
std::string ledger_line(unsigned long long seq, const std::string &name, const std::string &prev,
                        std::string *chain)
{
    audit_ledger_line l;
    l.seq = seq;
    l.time = "2027-01-04T10:00:00Z";
    l.name = name;
    l.manifest = std::string(64, 'a');
    l.chain = audit_ledger_chain(prev, audit_ledger_fields(l));
    *chain = l.chain;
    return audit_ledger_text(l) + "\n";
}

TEST_F(outbox_test, EveryLedgerLineGetsAShipmentWhoeverEnteredIt)
{
    audit_outbox_set_handler(AUDIT_OUTBOX_SHIP, scripted);
    const std::string ledger = root.path("/var/log/dax_audit/ledger");
    std::string chain = AUDIT_LEDGER_GENESIS, text;
    for (int i = 1; i <= 3; i++) text += ledger_line(i, "r" + std::to_string(i), chain, &chain);
    write_file(ledger, text);
    write_file(root.path("/var/log/dax_audit/ledger.sig"), "SIG");
    const bool never = false;
    calls.clear();
    answers.clear();
    // The first round records what is missing, the next carries it, in the ledger's order.
    audit_courier_run(&never, true);
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"ship r1", "ship r2", "ship r3"}));

    // Only what was entered since is shipped next time.
    write_file(ledger, text + ledger_line(4, "r4", chain, &chain));
    calls.clear();
    audit_courier_run(&never, true);
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"ship r4"}));

    // A ledger started anew (its break line first) is shipped whole again.
    std::string chain2 = AUDIT_LEDGER_GENESIS;
    std::string brk = ledger_line(1, "/break/vanished/4", chain2, &chain2);
    write_file(ledger, brk + ledger_line(2, "r5", chain2, &chain2));
    calls.clear();
    audit_courier_run(&never, true);
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"ship r5"}));
}

TEST_F(outbox_test, TokensAreAskedForEachNamesNewestLineThatHasNone)
{
    audit_outbox_set_handler(AUDIT_OUTBOX_STAMP, scripted);
    std::string chain = AUDIT_LEDGER_GENESIS, text;
    text += ledger_line(1, "r1", chain, &chain);
    text += ledger_line(2, "r2", chain, &chain);
    text += ledger_line(3, "r1", chain, &chain); // r1 made again
    text += ledger_line(4, "r3", chain, &chain);
    write_file(root.path("/var/log/dax_audit/ledger"), text);
    write_file(root.path("/var/log/dax_audit/r2.tsr"), "a token the task end had in time");
    calls.clear();
    answers.clear();
    const bool never = false;
    audit_courier_run(&never, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"stamp r1", "stamp r3"}));
    // Nothing is asked twice.
    calls.clear();
    audit_courier_run(&never, true);
    EXPECT_TRUE(calls.empty());
}

TEST_F(outbox_test, KindsWithoutAPeerAreNotCarried)
{
    audit_set_peers({});
    audit_outbox_set_handler(AUDIT_OUTBOX_SHIP, scripted);
    ASSERT_EQ(audit_outbox_record(entry(AUDIT_OUTBOX_SHIP, 1, "a")), 0);
    calls.clear();
    const bool never = false;
    audit_courier_run(&never, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(audit_outbox_list().size(), 1u);
}

TEST(Peers, OptionsAreTakenOutAndChecked)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> left;
        const char *message;
    } cases[] = {
        {{"--archive", "https://s3.lab/evidence/unit", "--archive-credentials", "/etc/c",
          "--foreground"},
         true, {"--foreground"}, ""},
        {{"--tsa=http://tsa.lab/", "--tsa-timeout", "3", "--archive-retain=30"}, true, {}, ""},
        {{"--archive", "ftp://x/b", "--archive-credentials", "/c"}, false, {}, "http:// or https://"},
        {{"--archive", "http://x/b"}, false, {}, "needs '--archive-credentials FILE'"},
        {{"--archive-retain", "0"}, false, {}, "whole number from 1 to 36500"},
        {{"--tsa-timeout", "-5"}, false, {}, "whole number"},
        {{"--tsa"}, false, {}, "needs a value"},
        {{"--", "--tsa", "x"}, true, {"--", "--tsa", "x"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        audit_set_peers({});
        std::vector<std::string> store = {"daxauditd"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(store.size());
        std::string message;
        unsetenv("CREDENTIALS_DIRECTORY");
        int r = audit_peers_take_options(&argc, argv.data(), &message);
        EXPECT_EQ(r == 0, c.ok) << message;
        if (!c.ok) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            continue;
        }
        std::vector<std::string> left(argv.begin() + 1, argv.begin() + argc);
        EXPECT_EQ(left, c.left);
    }
    audit_set_peers({});
    EXPECT_EQ(audit_peers().archive_retain_days, 3650u);
    EXPECT_EQ(audit_peer_shown("https://key:secret@s3.lab:8443/b/p"), "https://s3.lab:8443/b/p");
    EXPECT_EQ(audit_peer_shown("http://s3.lab/b@x"), "http://s3.lab/b@x");
}

} // namespace
