// The workers' limits as the daemon's own options: taken out of the command line, the rest left
// in order for the platform library; bad values refused with one line; limits in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dax_audit_policy.h"

namespace {

struct taken {
    int rc;
    audit_worker_limits limits;
    std::vector<std::string> rest;
    std::string message;
};

taken take(std::vector<std::string> args)
{
    args.insert(args.begin(), "daxauditd");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    taken t{};
    t.rc = audit_policy_take_options(&argc, argv.data(), &t.limits, &t.message);
    for (int i = 1; i < argc; i++) t.rest.emplace_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    return t;
}

TEST(Policy, WorkerLimitOptions)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        unsigned long long memory;
        unsigned long cpu;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{}, 0, 512ULL << 20, 1800, {}},
        {{"-f", "--worker-memory", "768M", "--root", "/r", "--worker-cpu=60"}, 0, 768ULL << 20, 60,
         {"-f", "--root", "/r"}},
        {{"--worker-memory=3g"}, 0, 3ULL << 30, 1800, {}},
        {{"--worker-memory", "1048576"}, 0, 1ULL << 20, 1800, {}},
        {{"--worker-memory", "0", "--worker-cpu", "0"}, 0, 0, 0, {}},
        // After "--" nothing is ours.
        {{"--", "--worker-cpu", "5"}, 0, 512ULL << 20, 1800, {"--", "--worker-cpu", "5"}},
        // A longer option that only starts like ours is the platform library's.
        {{"--worker-memoryx=1"}, 0, 512ULL << 20, 1800, {"--worker-memoryx=1"}},
        {{"--worker-memory", "12T"}, -1, 0, 0, {}},
        {{"--worker-memory", "-1"}, -1, 0, 0, {}},
        {{"--worker-memory", "99999999999999999999"}, -1, 0, 0, {}},
        {{"--worker-memory", "17179869184G"}, -1, 0, 0, {}},
        {{"--worker-cpu", "5M"}, -1, 0, 0, {}},
        {{"--worker-cpu", "1.5"}, -1, 0, 0, {}},
        {{"--worker-cpu"}, -1, 0, 0, {}},
        {{"--worker-cpu="}, -1, 0, 0, {}},
    };
    for (const Case &k : cases) {
        std::string joined;
        for (const std::string &a : k.args) joined += a + " ";
        SCOPED_TRACE(joined);
        taken t = take(k.args);
        ASSERT_EQ(t.rc, k.rc) << t.message;
        if (k.rc != 0) {
            EXPECT_NE(t.message.find("--worker-"), std::string::npos) << t.message;
            EXPECT_EQ(t.message.find('\n'), std::string::npos) << t.message;
            continue;
        }
        EXPECT_EQ(t.limits.address_space, k.memory);
        EXPECT_EQ(t.limits.cpu_seconds, k.cpu);
        EXPECT_EQ(t.rest, k.rest);
    }
}

TEST(Policy, SizesInWords)
{
    struct Case {
        unsigned long long bytes;
        const char *text;
    };
    static const Case cases[] = {
        {2ULL << 30, "2 GiB"}, {512ULL << 20, "512 MiB"}, {1536ULL << 20, "1536 MiB"}, {1500, "1.5 KiB"},
        {1000, "1000 bytes"},  {1, "1 byte"},             {4ULL << 10, "4 KiB"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(audit_size_text(k.bytes), k.text);
    }
}

} // namespace
