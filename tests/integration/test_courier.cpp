// The outbox's courier in the real daemon: started when a peer is configured, never without one,
// started again when it dies, ended with the daemon, its figures in `daxaudit status`, and the
// peers' secrets never in the log or the status.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "audit_json.h"
#include "dax_audit_outbox.h"
#include "dax_test.h"

using namespace dax_test;

namespace {

// The pid a log line "courier N carries ..." names; 0 when there is none past skip lines.
pid_t courier_pid(const temp_root &root, size_t skip = 0)
{
    std::vector<std::string> lines = log_lines(root, "carries the outbox");
    if (lines.size() <= skip) return 0;
    const std::string &l = lines[skip];
    size_t at = l.find("audit_courier: courier ") + 23;
    return static_cast<pid_t>(atoi(l.c_str() + at));
}

TEST(Courier, RunsBesideTheListenerWhileAPeerIsConfigured)
{
    temp_root root;
    const std::string creds = root.path("/etc/norvalis/keys/archive");
    write_file(creds, "AKIDEXAMPLE\nsecret-that-never-shows\n", 0600);
    daemon_proc d(root);
    ASSERT_TRUE(d.start({"--archive", "http://user:pw@127.0.0.1:9/evidence", "--archive-credentials",
                         creds, "--tsa", "http://127.0.0.1:9/tsa"}))
        << root.log();
    ASSERT_TRUE(wait_for_log(root, "carries the outbox to the archive to the time-stamping"))
        << root.log();
    pid_t first = courier_pid(root);
    ASSERT_GT(first, 0);

    // Its figures reach `daxaudit status`, without the URL's user information.
    ASSERT_TRUE(wait_until([&] { return exists(root.path(AUDIT_OUTBOX_STATUS_FILE)); }));
    run_result st = daxaudit(root, {"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("archive:     http://127.0.0.1:9/evidence"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("0 tokens waiting"), std::string::npos) << st.out;
    run_result js = daxaudit(root, {"status", "--json"});
    audit_json v;
    ASSERT_EQ(audit_json_parse(js.out, &v), 0) << js.out;
    EXPECT_EQ(v["outbox"]["ship"]["waiting"].number, 0);

    // A courier that dies is started again, and the stop ends it with the daemon.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_for_log(root, "a new one starts")) << root.log();
    ASSERT_TRUE(wait_until([&] { return courier_pid(root, 1) > 0; }, std::chrono::seconds(30)))
        << root.log();
    pid_t second = courier_pid(root, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(d.stop(), 0) << root.log();
    EXPECT_TRUE(wait_until([&] { return kill(second, 0) != 0; }));

    const std::string log = root.log();
    EXPECT_EQ(log.find("secret-that-never-shows"), std::string::npos);
    EXPECT_EQ(log.find("user:pw"), std::string::npos);
    EXPECT_EQ(st.out.find("user:pw"), std::string::npos);
}

TEST(Courier, NoPeerNoCourier)
{
    temp_root root;
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(log_lines(root, "audit_courier").empty()) << root.log();
    EXPECT_FALSE(exists(root.path(AUDIT_OUTBOX_DIR)));
}

TEST(Courier, ABadPeerOptionIsRefusedAtStart)
{
    temp_root root;
    run_result r = run({bin("daxauditd"), "--root", root.dir, "--foreground", "--archive",
                        "s3://bucket"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("wants an http:// or https:// URL"), std::string::npos) << r.err;
}

} // namespace
