// A slot's destination list: filled to its bound and no further, a long prefix cut and
// terminated, handed to a job whole with the slot left empty, and every buffer released once
// (AddressSanitizer sees a leak or a double free).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "dax_audit_destinations.h"

namespace {

TEST(Destinations, FilledMovedAndReleasedOnce)
{
    audit_rec slot{}, job{};
    for (int i = 0; i < AUDIT_MAX_DST; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(audit_dst_full(&slot));
        ASSERT_EQ(audit_dst_add(&slot, ("/mnt/d" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_TRUE(audit_dst_full(&slot));
    EXPECT_EQ(audit_dst_add(&slot, "/mnt/one-too-many"), -ENOSPC);
    audit_dst_adopt(&slot, malloc_ptr(static_cast<char *>(calloc(1, AUDIT_PATH_LEN))));
    EXPECT_EQ(slot.ndst, AUDIT_MAX_DST) << "a full slot frees what it is handed";

    // The job's own list (left by an earlier job) goes before it takes the slot's.
    ASSERT_EQ(audit_dst_add(&job, "/mnt/stale"), 0);
    audit_dst_move(&job, &slot);
    EXPECT_EQ(slot.ndst, 0);
    for (char *d : slot.dst) EXPECT_EQ(d, nullptr);
    ASSERT_EQ(job.ndst, AUDIT_MAX_DST);
    EXPECT_STREQ(job.dst[0], "/mnt/d0");
    const std::string last = "/mnt/d" + std::to_string(AUDIT_MAX_DST - 1);
    EXPECT_STREQ(job.dst[AUDIT_MAX_DST - 1], last.c_str());
    audit_dst_clear(&job);
    EXPECT_EQ(job.ndst, 0);
    audit_dst_clear(&job); // twice is nothing
}

TEST(Destinations, ALongPrefixIsCutAndACountOutOfBoundsHoldsNothingMore)
{
    audit_rec slot{};
    std::string longest(AUDIT_PATH_LEN + 40, 'p');
    ASSERT_EQ(audit_dst_add(&slot, longest.c_str()), 0);
    EXPECT_EQ(std::string(slot.dst[0]), longest.substr(0, AUDIT_PATH_LEN - 1));
    audit_dst_clear(&slot);

    audit_rec odd{};
    odd.ndst = -3;
    audit_dst_clear(&odd);
    EXPECT_EQ(odd.ndst, 0);
}

} // namespace
