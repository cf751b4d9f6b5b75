// PIC utility stand-in: the platform string and the serial number from their files under the
// root, with the buffer forms the daemon relies on (terminated string; length byte then
// unterminated characters, at most 58).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dax_test.h"
#include "pic_util.h"

namespace fs = std::filesystem;

namespace {

TEST(PicUtil, PlatformString)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    std::string file = root.path("/etc/norvalis/pic/platform");
    struct Case {
        const char *content; // null: no file
        uint32_t size;
        int want_rc; // 0 or "failure" (-1 stands for any non-zero result)
        const char *want;
    };
    static const Case cases[] = {
        {"HW=RVQ_DEFAULT\n", 50, 0, "HW=RVQ_DEFAULT"},
        {"HW=RVX;REV=2\r\nsecond line\n", 50, 0, "HW=RVX;REV=2"},
        {"no newline", 50, 0, "no newline"},
        {"", 50, 0, ""},
        {"0123456789ABCDEF", 8, 0, "0123456"}, // cut to the buffer, terminated
        {nullptr, 50, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        if (c.content)
            dax_test::write_file(file, c.content);
        else
            fs::remove(file);
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        uint32_t len = c.size;
        int rc = picUtilGetPlatformString(buf, &len);
        if (c.want_rc == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(buf, c.want);
            EXPECT_EQ(buf[c.size], 'Z'); // nothing written past the buffer
        } else {
            EXPECT_NE(rc, 0);
        }
    }
}

TEST(PicUtil, SerialNumber)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    std::string file = root.path("/etc/norvalis/pic/serial");
    std::string longest(58, 'S');
    struct Case {
        const char *name;
        std::string content;
        bool present;
        std::string want;
    };
    const Case cases[] = {
        {"usual", "RVQ0123456789\n", true, "RVQ0123456789"},
        {"58 characters", longest + "\n", true, longest},
        {"cut to 58", longest + "TAIL\n", true, longest},
        {"empty (length 0)", "\n", true, ""},
        {"no file", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.present)
            dax_test::write_file(file, c.content);
        else
            fs::remove(file);
        char buf[60];
        memset(buf, 'Z', sizeof buf);
        int rc = picUtilGetSerialNum(buf);
        if (!c.present) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        size_t n = static_cast<unsigned char>(buf[0]);
        ASSERT_EQ(n, c.want.size());
        EXPECT_EQ(std::string(buf + 1, n), c.want);
        if (n + 1 < sizeof buf) {
            EXPECT_EQ(buf[n + 1], 'Z'); // unterminated, as documented
        }
    }
}

} // namespace
