// The write-once archive against a real object gateway (scripts/gateway: Ceph's radosgw with
// Object Lock): a task end's report shipped whole and byte for byte under COMPLIANCE retention,
// a delete and a shortened retention refused by the store, a store away at the task end and
// reached after a restart, refusals held and said in words, `archive check` telling a genuine
// ledger from a rolled-back one, `verify --archive`, and the credentials never in the log or
// the status.
//
// The gateway: the one scripts/test started (DAX_GATEWAY_ENV names its gateway.env), else one
// started here when radosgw is installed. Without either the tests are skipped, unless
// DAX_GATEWAY_REQUIRED=1 (scripts/test sets it): then they fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "audit_crypto.h"
#include "audit_json.h"
#include "daemon_test.h"
#include "dax_audit_archive.h"
#include "dax_audit_outbox.h"
#include "dax_test.h"
#include "tsa_test.h"

namespace fs = std::filesystem;
using namespace dax_test;

namespace {

constexpr char SERIAL[] = "RVQ0123456789"; // what temp_root gives the unit

struct gateway {
    std::string endpoint, access, secret;
    std::string own_dir; // when started here
    ~gateway()
    {
        if (own_dir.empty()) return;
        run({source_dir() + "/scripts/gateway", "stop", own_dir});
        rmdir(own_dir.substr(0, own_dir.rfind('/')).c_str());
    }
};

std::map<std::string, std::string> read_env(const std::string &path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

const gateway *the_gateway(std::string *why)
{
    static std::unique_ptr<gateway> gw;
    static std::string failed;
    if (gw || !failed.empty()) {
        *why = failed;
        return gw.get();
    }
    std::string env_file;
    auto g = std::make_unique<gateway>();
    if (const char *e = getenv("DAX_GATEWAY_ENV"); e && *e) {
        env_file = e;
    } else if (access("/usr/bin/radosgw", X_OK) == 0) {
        char tmpl[] = "/tmp/daxtest-gateway-XXXXXX";
        if (!mkdtemp(tmpl)) return failed = "mkdtemp failed", *why = failed, nullptr;
        g->own_dir = std::string(tmpl) + "/gw";
        run_result r = run({source_dir() + "/scripts/gateway", "start", g->own_dir});
        if (r.status != 0) {
            failed = "scripts/gateway start failed: " + r.err;
            *why = failed;
            g->own_dir.clear();
            return nullptr;
        }
        env_file = g->own_dir + "/gateway.env";
    } else {
        failed = "no object gateway: radosgw is not installed (DAX_GATEWAY=1 scripts/deps)";
        *why = failed;
        return nullptr;
    }
    std::map<std::string, std::string> env = read_env(env_file);
    g->endpoint = env["endpoint"];
    g->access = env["access_key"];
    g->secret = env["secret_key"];
    if (g->endpoint.empty() || g->access.empty() || g->secret.empty()) {
        failed = env_file + " does not name an endpoint, access key and secret key";
        *why = failed;
        return nullptr;
    }
    gw = std::move(g);
    return gw.get();
}

#define NEED_GATEWAY()                                                                             \
    do {                                                                                           \
        std::string why_;                                                                          \
        gw = the_gateway(&why_);                                                                   \
        if (!gw) {                                                                                 \
            if (const char *req = getenv("DAX_GATEWAY_REQUIRED"); req && std::string(req) == "1")  \
                FAIL() << why_;                                                                    \
            GTEST_SKIP() << why_;                                                                  \
        }                                                                                          \
    } while (0)

// A loopback TCP forwarder in front of the gateway: stopped, the store is away (connections
// refused); started again on the same port, it is back.
class forwarder {
  public:
    explicit forwarder(int target) : target_(target) {}
    ~forwarder() { stop(); }
    bool start()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addr(port_);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
            return false;
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    void stop()
    {
        if (listen_fd_ < 0) return;
        if (write(wake_[1], "x", 1) != 1) {}
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : pumps_) t.join();
        pumps_.clear();
        open_.clear();
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
        listen_fd_ = -1;
    }
    int port() const { return port_; }

  private:
    static sockaddr_in addr(int port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void accept_loop()
    {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = addr(target_);
            if (connect(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(c);
                close(t);
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            open_.push_back(c);
            open_.push_back(t);
            pumps_.emplace_back([c, t] {
                char buf[65536];
                pollfd q[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
                for (bool on = true; on && poll(q, 2, -1) > 0;)
                    for (int i = 0; i < 2 && on; i++) {
                        if (!q[i].revents) continue;
                        ssize_t n = read(q[i].fd, buf, sizeof buf);
                        on = n > 0 && write(q[1 - i].fd, buf, static_cast<size_t>(n)) == n;
                    }
                shutdown(c, SHUT_RDWR);
                shutdown(t, SHUT_RDWR);
            });
        }
    }
    int target_, port_ = 0, listen_fd_ = -1, wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
    std::vector<int> open_;
};

class Archive : public daemon_test {
  protected:
    const gateway *gw = nullptr;
    std::string bucket, url, creds;
    std::unique_ptr<audit_archive_credentials> loaded;
    std::unique_ptr<audit_s3> s3;
    daemon_proc daemon{root};

    void SetUp() override
    {
        NEED_GATEWAY();
        std::random_device rd;
        char name[32];
        snprintf(name, sizeof name, "dax-%08x%04x", rd(), rd() & 0xffff);
        bucket = name;
        url = gw->endpoint + "/" + bucket + "/lab";
        creds = root.path("/etc/norvalis/keys/archive");
        write_file(creds, gw->access + "\n" + gw->secret + "\n", 0600);
        loaded = std::make_unique<audit_archive_credentials>();
        std::string why;
        ASSERT_EQ(loaded->load(creds.c_str(), &why), 0) << why;
        audit_archive_location where;
        ASSERT_EQ(audit_archive_parse_url(url, &where, &why), 0) << why;
        s3 = std::make_unique<audit_s3>(where, "us-east-1", loaded.get());
        audit_s3_reply r = s3->create_bucket();
        ASSERT_EQ(r.status, 200) << audit_archive_reply_text(r);
    }

    std::vector<std::string> daemon_args(const std::string &archive_url)
    {
        return {"--archive", archive_url, "--archive-credentials", creds};
    }

    std::string task(int n, const std::string &method)
    {
        std::string t = std::to_string(n);
        return t + " 0 AUDIT_EVNT_TASK_START|{[Method=" + method + "]}\n" + t +
               " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC WD20EZAZ]}\n" + t +
               " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
    }

    std::string object(const std::string &name, audit_s3_reply *reply = nullptr)
    {
        std::string bytes;
        audit_s3_reply r = s3->get(s3->key(std::string(SERIAL) + "/" + name), "", &bytes, 1u << 30);
        if (reply) *reply = r;
        return r.status == 200 ? bytes : "";
    }

    // The report area's files of a report and their keys in the archive.
    std::vector<std::pair<std::string, std::string>> shipped_files(const std::string &name)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char *suffix : {".xml", "_sign.xml", ".sha256", ".sha256.sig"})
            out.push_back({reports + "/" + name + suffix, "reports/" + name + "/" + name + suffix});
        out.push_back({reports + "/html/" + name + ".html", "reports/" + name + "/" + name + ".html"});
        out.push_back({reports + "/pdf/" + name + ".pdf", "reports/" + name + "/" + name + ".pdf"});
        return out;
    }

    std::string ledger_key(unsigned long long seq)
    {
        return audit_archive_ledger_key(SERIAL, seq).substr(strlen(SERIAL) + 1);
    }

    bool shipped(const std::string &name)
    {
        return wait_for_log(root, "report '" + name + "' (ledger line", std::chrono::seconds(60));
    }

    run_result check(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"archive", "check", "--archive", url,
                                         "--archive-credentials", creds, "--pubkey",
                                         root.pubkey_file};
        args.insert(args.end(), extra.begin(), extra.end());
        return daxaudit(root, args);
    }
};

TEST_F(Archive, TaskEndShipsEveryFileByteForByteUnderCompliance)
{
    ASSERT_TRUE(daemon.start(daemon_args(url))) << root.log();
    replay(task(2, "Copy"));
    wait_finished(2, 0);
    ASSERT_TRUE(shipped("Copy")) << root.log();

    const time_t now = time(nullptr);
    for (const auto &[local, key] : shipped_files("Copy")) {
        SCOPED_TRACE(key);
        audit_s3_reply r;
        EXPECT_EQ(object(key, &r), read_file(local)) << audit_archive_reply_text(r);
        std::string mode, until;
        ASSERT_EQ(s3->retention(s3->key(std::string(SERIAL) + "/" + key), "", &mode, &until).status,
                  200);
        EXPECT_EQ(mode, "COMPLIANCE");
        struct tm tm = {};
        ASSERT_NE(strptime(until.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << until;
        EXPECT_GE(timegm(&tm), now + 3649L * 86400) << until;
    }
    // The ledger line as the ledger holds it, and the ledger.sig of that moment, which the
    // unit's public key verifies over it.
    const std::string ledger = read_file(reports + "/ledger");
    const std::string line = object(ledger_key(1));
    EXPECT_EQ(line, ledger.substr(0, ledger.find('\n') + 1));
    const std::string sig = object(ledger_key(1) + ".sig");
    EXPECT_EQ(sig, read_file(reports + "/ledger.sig"));
    const std::string line_file = root.dir + "/line", sig_file = root.dir + "/line.sig";
    write_file(line_file, line);
    write_file(sig_file, sig);
    EXPECT_EQ(openssl_verify(root.pubkey_file, line_file, sig_file).status, 0);

    // What the unit's root (or anyone with the credentials) tries next is refused by the store:
    // removing the shipped version, and shortening its retention.
    const std::string key = s3->key(std::string(SERIAL) + "/reports/Copy/Copy.xml");
    std::vector<audit_s3_version> versions;
    ASSERT_EQ(s3->versions(key, &versions).status, 200);
    ASSERT_EQ(versions.size(), 1u);
    audit_s3_reply del = s3->remove(key, versions[0].version_id);
    EXPECT_EQ(del.status, 403) << audit_archive_reply_text(del);
    audit_s3_reply shorter = s3->put_retention(key, versions[0].version_id, "COMPLIANCE", now + 86400);
    EXPECT_EQ(shorter.status, 403) << audit_archive_reply_text(shorter);
    audit_s3_reply governance = s3->put_retention(key, versions[0].version_id, "GOVERNANCE", now + 86400);
    EXPECT_GE(governance.status, 400) << audit_archive_reply_text(governance);
    EXPECT_EQ(object("reports/Copy/Copy.xml"), read_file(reports + "/Copy.xml"));

    // The outbox is empty again, and neither the log nor the status holds the secret.
    EXPECT_TRUE(wait_until([&] { return dir_entries(root.path(AUDIT_OUTBOX_DIR)).empty(); })) << root.log();
    run_result st = daxaudit(root, {"status", "--json"});
    EXPECT_EQ(st.out.find(gw->secret), std::string::npos);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(root.log().find(gw->secret), std::string::npos);
}

// With a time-stamping authority too, the token and the line it stamps go with the report, and
// verify --archive checks the token taken from the archive against the TSA's CA.
TEST_F(Archive, TheTimeStampTokenShipsWithItsReport)
{
    test_tsa tsa(root.dir);
    std::vector<std::string> args = daemon_args(url);
    args.insert(args.end(), {"--tsa", tsa.url()});
    ASSERT_TRUE(daemon.start(args)) << root.log();
    replay(task(8, "Stamped"));
    wait_finished(8, 0);
    ASSERT_TRUE(shipped("Stamped")) << root.log();
    for (const char *suffix : {".tsr", ".ledger"}) {
        SCOPED_TRACE(suffix);
        const std::string local = reports + "/Stamped" + suffix;
        ASSERT_TRUE(exists(local)) << root.log();
        EXPECT_EQ(object(std::string("reports/Stamped/Stamped") + suffix), read_file(local));
    }
    EXPECT_EQ(object(ledger_key(1)), read_file(reports + "/Stamped.ledger"));
    run_result v = daxaudit(root, {"verify", "--archive", url, "--archive-credentials", creds,
                                   "--pubkey", root.pubkey_file, "--tsa-ca", tsa.ca_file(),
                                   "Stamped"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("tsa"), std::string::npos) << v.out;
    EXPECT_EQ(daemon.stop(), 0);
}

// Report names hold what the unit allows (spaces, "+", "%", UTF-8): each key reaches the store
// as written, signed, and comes back under the same name.
TEST_F(Archive, AnyReportNameIsAKeyTheSignerAndTheStoreAgreeOn)
{
    static const char *names[] = {"CASE 17 copy", "a+b=c&d", "100%", "Beweis\xc3\xa4", "x~y_z.-"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const std::string key = s3->key(std::string(SERIAL) + "/reports/" + name + "/" + name + ".xml");
        const std::string data = std::string("<r>") + name + "</r>";
        audit_file_digest d;
        audit_sha256(data.data(), data.size(), d.sha256);
        EVP_Digest(data.data(), data.size(), d.md5, nullptr, EVP_md5(), nullptr);
        audit_s3_reply put = s3->put(key, &data, nullptr, d.sha256, d.md5, time(nullptr) + 86400);
        EXPECT_EQ(put.status, 200) << audit_archive_reply_text(put);
        std::string back;
        EXPECT_EQ(s3->get(key, "", &back, 1024).status, 200);
        EXPECT_EQ(back, data);
        std::vector<audit_s3_version> listed;
        ASSERT_EQ(s3->versions(key, &listed).status, 200);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].key, key);
    }
    // A body that is not what its hash says is refused by the store, not stored.
    const std::string data = "the bytes";
    audit_file_digest d;
    audit_sha256("other", 5, d.sha256);
    EVP_Digest(data.data(), data.size(), d.md5, nullptr, EVP_md5(), nullptr);
    audit_s3_reply bad = s3->put(s3->key("bad"), &data, nullptr, d.sha256, d.md5, 0);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.code, "XAmzContentSHA256Mismatch");
    EXPECT_EQ(s3->head(s3->key("bad")).status, 404);
}

// A store that cannot be reached delays the shipment, never the report: the task end makes and
// delivers it at once, the shipment waits in the outbox (its error in the status), survives the
// daemon's stop, and leaves once the next daemon reaches the store.
TEST_F(Archive, StoreAwayAtTheTaskEndShipsAfterARestart)
{
    // A loopback port with nothing behind it: every connection is refused.
    ASSERT_TRUE(daemon.start(daemon_args("http://127.0.0.1:9/" + bucket + "/lab"))) << root.log();
    replay(task(3, "Away"));
    wait_finished(3, 0);
    EXPECT_TRUE(exists(reports + "/Away.xml"));
    EXPECT_TRUE(exists(reports + "/pdf/Away.pdf"));
    ASSERT_TRUE(wait_for_log(root, "ship of report 'Away' (line 1) waits")) << root.log();
    audit_json v;
    ASSERT_TRUE(wait_until([&] {
        run_result st = daxaudit(root, {"status", "--json"});
        return audit_json_parse(st.out, &v) == 0 && v["outbox"]["ship"]["waiting"].number == 1 &&
               !v["outbox"]["ship"]["last_error"].text.empty();
    })) << root.log();
    EXPECT_NE(v["outbox"]["ship"]["last_error"].text.find("127.0.0.1"), std::string::npos)
        << v["outbox"]["ship"]["last_error"].text;
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(dir_entries(root.path(AUDIT_OUTBOX_DIR)).size(), 1u);
    EXPECT_EQ(object("reports/Away/Away.xml"), "");

    // The store back (here: the next start names it): the same shipment leaves whole.
    daemon_proc again(root);
    ASSERT_TRUE(again.start(daemon_args(url))) << root.log();
    ASSERT_TRUE(shipped("Away")) << root.log();
    for (const auto &[local, key] : shipped_files("Away")) {
        SCOPED_TRACE(key);
        EXPECT_EQ(object(key), read_file(local));
    }
    EXPECT_TRUE(wait_until([&] { return dir_entries(root.path(AUDIT_OUTBOX_DIR)).empty(); }));
    EXPECT_EQ(again.stop(), 0);
}

// The store goes away before a task end and comes back while the daemon runs: the report is made
// and delivered at once, and the courier, backing off meanwhile, ships it once the store is
// back.
TEST_F(Archive, StoreAwayDuringATaskEndShipsWhenItIsBack)
{
    const int gw_port = atoi(gw->endpoint.substr(gw->endpoint.rfind(':') + 1).c_str());
    forwarder fwd(gw_port);
    ASSERT_TRUE(fwd.start());
    const std::string via = "http://127.0.0.1:" + std::to_string(fwd.port()) + "/" + bucket + "/lab";
    ASSERT_TRUE(daemon.start(daemon_args(via))) << root.log();
    fwd.stop();
    replay(task(7, "Offline"));
    wait_finished(7, 0);
    EXPECT_TRUE(exists(reports + "/Offline.xml"));
    ASSERT_TRUE(wait_for_log(root, "ship of report 'Offline' (line 1) waits")) << root.log();
    ASSERT_TRUE(fwd.start());
    ASSERT_TRUE(shipped("Offline")) << root.log();
    for (const auto &[local, key] : shipped_files("Offline")) {
        SCOPED_TRACE(key);
        EXPECT_EQ(object(key), read_file(local));
    }
    EXPECT_FALSE(log_lines(root, "ship of report 'Offline' (line 1) done after").empty()) << root.log();
    EXPECT_EQ(daemon.stop(), 0);
}

// A refusal that a retry does not mend is held and said in words, not retried for ever; the
// report itself is made as ever, and the secret shows nowhere.
TEST_F(Archive, RefusalsAreHeldAndSaidInWords)
{
    struct Case {
        const char *what;
        bool wrong_secret, unlocked_bucket;
        const char *words;
    };
    static const Case cases[] = {
        {"a wrong secret key", true, false, "credentials are not accepted"},
        {"a bucket without Object Lock", false, true, "Object Lock"},
    };
    int n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_root r;
        const std::string cr = r.path("/etc/norvalis/keys/archive");
        write_file(cr, gw->access + "\n" + (c.wrong_secret ? "not" + gw->secret : gw->secret) + "\n",
                   0600);
        std::string target = url;
        if (c.unlocked_bucket) {
            // A bucket made without Object Lock: the lock headers are refused there.
            audit_archive_location where;
            std::string why;
            ASSERT_EQ(audit_archive_parse_url(gw->endpoint + "/" + bucket + "-plain", &where, &why), 0);
            audit_s3 plain(where, "us-east-1", loaded.get());
            audit_s3_reply made = plain.create_bucket(false);
            ASSERT_EQ(made.status, 200) << audit_archive_reply_text(made);
            target = gw->endpoint + "/" + bucket + "-plain/lab";
        }
        daemon_proc d(r);
        ASSERT_TRUE(d.start({"--archive", target, "--archive-credentials", cr})) << r.log();
        const std::string t = std::to_string(n++);
        run_result rp = daxaudit(r, {"replay", "-"},
                                 t + " 0 AUDIT_EVNT_TASK_START|{[Method=Held]}\n" + t +
                                     " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
        ASSERT_EQ(rp.status, 0) << rp.err;
        ASSERT_TRUE(wait_for_log(r, "ship of report 'Held' (line 1) refused", std::chrono::seconds(60)))
            << r.log();
        EXPECT_NE(log_lines(r, "refused").at(0).find(c.words), std::string::npos) << r.log();
        EXPECT_TRUE(exists(r.path("/var/log/dax_audit/Held.xml")));
        run_result st = daxaudit(r, {"status", "--json"});
        audit_json v;
        ASSERT_EQ(audit_json_parse(st.out, &v), 0) << st.out;
        EXPECT_EQ(v["outbox"]["ship"]["held"].number, 1);
        EXPECT_NE(v["outbox"]["ship"]["last_error"].text.find(c.words), std::string::npos);
        EXPECT_EQ(st.out.find(gw->secret), std::string::npos);
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(r.log().find(gw->secret), std::string::npos);
    }
}

// `archive check` on the unit's genuine ledger, then on the same ledger rolled back and edited;
// `verify --archive` takes a report straight from the archive.
TEST_F(Archive, CheckTellsAGenuineLedgerFromARolledBackOne)
{
    ASSERT_TRUE(daemon.start(daemon_args(url))) << root.log();
    replay(task(4, "First"));
    wait_finished(4, 0);
    replay(task(5, "Second"));
    wait_finished(5, 0);
    ASSERT_TRUE(shipped("First")) << root.log();
    ASSERT_TRUE(shipped("Second")) << root.log();
    EXPECT_EQ(daemon.stop(), 0);

    const std::string ledger = read_file(reports + "/ledger");
    run_result ok = check({"--ledger", reports + "/ledger"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("verdict:   verified"), std::string::npos) << ok.out;

    const std::string first = ledger.substr(0, ledger.find('\n') + 1);
    std::string edited = ledger;
    edited[edited.find("First")] = 'f';
    struct Case {
        const char *what;
        std::string text;
        const char *says;
    };
    const Case cases[] = {
        {"rolled back to its first line", first, "rolled back"},
        {"its first line edited", edited, "not the line the archive holds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = root.dir + "/ledger-copy";
        write_file(copy, c.text);
        run_result bad = check({"--ledger", copy, "--json"});
        EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
        audit_json v;
        ASSERT_EQ(audit_json_parse(bad.out, &v), 0) << bad.out;
        EXPECT_EQ(v["verdict"].text, "tampered");
        EXPECT_NE(bad.out.find(c.says), std::string::npos) << bad.out;
    }

    run_result v = daxaudit(root, {"verify", "--archive", url, "--archive-credentials", creds,
                                   "--pubkey", root.pubkey_file, "Second"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    // Whoever holds the credentials puts other bytes over a shipped report: the store keeps the
    // locked version, and both the check and verify --archive say TAMPERED.
    const std::string forged = "<AuditReport>forged</AuditReport>\n";
    audit_file_digest d;
    audit_sha256(forged.data(), forged.size(), d.sha256);
    EVP_Digest(forged.data(), forged.size(), d.md5, nullptr, EVP_md5(), nullptr);
    const std::string over = s3->key(std::string(SERIAL) + "/reports/Second/Second.xml");
    ASSERT_EQ(s3->put(over, &forged, nullptr, d.sha256, d.md5, 0).status, 200);
    run_result shadowed = check();
    EXPECT_EQ(shadowed.status, 1) << shadowed.out << shadowed.err;
    EXPECT_NE(shadowed.out.find("shipped over with other bytes"), std::string::npos) << shadowed.out;
    run_result vf = daxaudit(root, {"verify", "--archive", url, "--archive-credentials", creds,
                                    "--pubkey", root.pubkey_file, "Second"});
    EXPECT_EQ(vf.status, 1) << vf.out << vf.err;
    run_result none = daxaudit(root, {"verify", "--archive", url, "--archive-credentials", creds,
                                      "--pubkey", root.pubkey_file, "Never"});
    EXPECT_EQ(none.status, 2) << none.out << none.err;
}

// The credentials file, wherever the settings put it, is out of every event's reach: a task
// naming it as a side file gets its report without it, the file stays, and the secret shows
// nowhere. Needs no store: the archive is away.
TEST(ArchiveCredentialsFile, NoEventReachesIt)
{
    temp_root root;
    const std::string dir = root.dir + "/srv";
    fs::create_directories(dir);
    const std::string creds = dir + "/archive.creds";
    write_file(creds, "AKIDGUARDED\nsecret-no-event-reaches\n", 0600);
    daemon_proc d(root);
    ASSERT_TRUE(d.start({"--archive", "http://127.0.0.1:9/evidence", "--archive-credentials", creds}))
        << root.log();
    run_result r = daxaudit(root, {"replay", "-"},
                            "6 0 AUDIT_EVNT_TASK_START|{[Method=Copy]}\n"
                            "6 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + creds + "]}\n"
                            "6 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    ASSERT_TRUE(wait_for_log(root, "Processed task finish <6>: result=0")) << root.log() << r.err;
    EXPECT_FALSE(log_lines(root, "'" + creds + "' refused: the archive's credentials file").empty())
        << root.log();
    EXPECT_EQ(read_file(creds), "AKIDGUARDED\nsecret-no-event-reaches\n");
    const std::string area = root.path("/var/log/dax_audit");
    for (const std::string &f : {area + "/Copy.xml", area + "/html/Copy.html"}) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(exists(f));
        EXPECT_EQ(read_file(f).find("secret-no-event-reaches"), std::string::npos);
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(root.log().find("secret-no-event-reaches"), std::string::npos);
}

} // namespace
