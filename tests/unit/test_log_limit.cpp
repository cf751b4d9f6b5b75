// The rate limit of floodable log lines, shared by the transport and the daemon: a burst per
// key and interval, one count when the interval ends, and a key that finds no place ending the
// oldest interval early rather than losing its count.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dax_log_limit.h"

namespace {

using said = std::vector<std::pair<uint64_t, uint64_t>>; // (key, count) per line that tells

struct Step {
    uint64_t key;
    int64_t now_ms;
    bool logged;
};

TEST(LogLimit, BurstCountAndEviction)
{
    struct Case {
        const char *what;
        std::vector<Step> steps;
        int64_t end_at; // end_due at this time afterwards (-1: end_all)
        said want;
    };
    const Case cases[] = {
        {"a burst, then counted, said when the interval is over",
         {{1, 0, true}, {1, 10, true}, {1, 20, false}, {1, 30, false}}, 100, {{1, 2}}},
        {"a new interval begins with a new burst",
         {{1, 0, true}, {1, 1, true}, {1, 2, false}, {1, 150, true}}, 151, {{1, 1}}},
        {"nothing held back: nothing said", {{1, 0, true}, {2, 0, true}}, 500, {}},
        {"keys apart", {{1, 0, true}, {2, 0, true}, {1, 1, true}, {1, 2, false}, {2, 3, true}},
         -1, {{1, 1}}},
        {"a third key ends the oldest interval early, with its count",
         {{1, 0, true}, {1, 1, true}, {1, 2, false}, {2, 5, true}, {3, 6, true}}, -1, {{1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dax_log_limit<2> limit;
        limit.burst = 2;
        limit.interval_ms = 100;
        said got;
        auto say = [&](uint64_t key, uint64_t n) { got.emplace_back(key, n); };
        for (const Step &s : c.steps) EXPECT_EQ(limit.admit(s.key, s.now_ms, say), s.logged);
        if (c.end_at < 0)
            limit.end_all(say);
        else
            limit.end_due(c.end_at, say);
        EXPECT_EQ(got, c.want);
    }
}

TEST(LogLimit, NextDueOnlyForHeldLines)
{
    dax_log_limit<4> limit;
    limit.burst = 1;
    limit.interval_ms = 100;
    auto quiet = [](uint64_t, uint64_t) {};
    limit.admit(1, 0, quiet);
    EXPECT_EQ(limit.next_due_ms(), INT64_MAX);
    limit.admit(2, 30, quiet);
    limit.admit(2, 40, quiet);
    EXPECT_EQ(limit.next_due_ms(), 130);
}

} // namespace
