// The unit serial step of a task start: failures are not cached, the first serial obtained is
// kept for the life of the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dax_test.h"
#include "platform_defs.h"

namespace fs = std::filesystem;

namespace {

// One test only: the serial cache is process-wide and this sequence needs it empty.
TEST(PlatformDefs, UnitSerialCachedOnceObtained)
{
    dax_test::temp_root root;
    root.use_in_process();
    std::string serial = root.path("/etc/norvalis/pic/serial");

    struct Case {
        const char *content; // null: no serial source
        const char *want;    // null: not available
    };
    static const Case cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"RVQ0123456789\n", "RVQ0123456789"},
        {"CHANGED\n", "RVQ0123456789"},
        {nullptr, "RVQ0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no source)");
        if (c.content)
            dax_test::write_file(serial, c.content);
        else
            fs::remove(serial);
        const char *got = get_unit_serial();
        if (c.want) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

} // namespace
