// Report base naming: the base from the case number or the method, and the numeric suffix that
// keeps it unique against the reports already in the report directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dax_audit_utils.h"
#include "dax_test.h"
#include "handles.h"

namespace fs = std::filesystem;

namespace {

class Naming : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string reports;

    void SetUp() override
    {
        root.use_in_process();
        reports = root.path("/var/log/dax_audit");
        fs::create_directories(reports);
    }

    void present(const std::vector<std::string> &files)
    {
        fs::remove_all(reports);
        fs::create_directories(reports);
        for (const std::string &f : files) dax_test::write_file(reports + "/" + f, "");
    }

    std::string name(const char *method, const char *caseid)
    {
        malloc_ptr n(generate_audit_name(method, caseid));
        EXPECT_NE(n, nullptr);
        return n ? n.get() : "";
    }
};

struct Case {
    std::vector<std::string> files;
    const char *method;
    const char *caseid;
    const char *want;
};

TEST_F(Naming, SuffixFromReportsPresent)
{
    const Case cases[] = {
        {{}, "Wipe", nullptr, "Wipe"},
        {{"Wipe.xml"}, "Wipe", nullptr, "Wipe-1"},
        {{"Wipe.xml", "Wipe-1.xml", "Wipe-1_sign.xml"}, "Wipe", nullptr, "Wipe-2"},
        {{"Wipe.xml", "Wipe-1.xml", "Wipe-3.xml"}, "Wipe", nullptr, "Wipe-4"},
        {{"Wipe.xml", "Wipe-007.xml"}, "Wipe", nullptr, "Wipe-8"},
        {{"Wipe.xml", "Wipe-2-5.xml"}, "Wipe", nullptr, "Wipe-6"},
        {{"Wipe.xml", "Wipe-5x.xml"}, "Wipe", nullptr, "Wipe-1"},
        {{"Wipe-4.xml"}, "Wipe", nullptr, "Wipe"},
        // Only reports count, not other renderings of the same name.
        {{"Wipe.html", "Wipe_sign.xml"}, "Wipe", nullptr, "Wipe"},
        // A number too large for a suffix is passed over.
        {{"Wipe.xml", "Wipe-99999999999999999999.xml"}, "Wipe", nullptr, "Wipe-1"},
        {{"Wipe.xml", "Wipe-2147483647.xml"}, "Wipe", nullptr, "Wipe-1"},
        // Wildcards of the base take part in the listing: every matching number counts.
        {{"W*.xml", "Wipe-5.xml"}, "W*", nullptr, "W*-6"},
        // A listing that misses a numbered report (glob reads "\-" as "-") still gives a
        // name that is not taken.
        {{"a\\.xml", "a\\-1.xml", "a\\-2.xml"}, "a\\", nullptr, "a\\-3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        present(c.files);
        EXPECT_EQ(name(c.method, c.caseid), c.want);
    }
}

TEST_F(Naming, BaseFromCaseNumberOrMethod)
{
    const Case cases[] = {
        {{}, "Copy", "7/12", "7_12"},
        {{}, "Copy", "CASE2026x0142", "CASE2026x0142"},
        {{}, "Copy", "A B[1]{2}#^%&", "A_B_1__2_____"},
        {{}, "Copy", "", "Copy"},
        {{}, "Copy/Verify", nullptr, "Copy_Verify"},
        {{}, "../../etc/x", nullptr, ".._.._etc_x"},
        {{}, nullptr, nullptr, "Task"},
        {{}, "", nullptr, "Task"},
        {{}, nullptr, "", "Task"},
        {{}, nullptr, "C-9", "C-9"},
        {{"7_12.xml"}, "Copy", "7/12", "7_12-1"},
        // Control characters become blanks, and a case number's blanks are cleaned as ever.
        {{}, "Copy", "C\x1b[31mRED\x7f\x01", "C__31mRED__"},
        {{}, "Wipe\x1b]0;title\x07", nullptr, "Wipe ]0;title "},
        {{}, "Copy\tVerify\r\n", "", "Copy Verify  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        present(c.files);
        EXPECT_EQ(name(c.method, c.caseid), c.want);
    }
}

// A base of 127 characters leaves no room for "-N": it is cut further so that the suffix fits
// whole, and each reserved name then moves the next one on.
TEST_F(Naming, LongBaseKeepsSuffixAndStaysUnique)
{
    present({});
    std::string caseid(300, 'c');
    std::string base(127, 'c');
    EXPECT_EQ(name("Copy", caseid.c_str()), base);
    dax_test::write_file(reports + "/" + base + ".xml", "");

    std::set<std::string> seen = {base};
    for (int i = 1; i <= 11; i++) {
        std::string n = name("Copy", caseid.c_str());
        SCOPED_TRACE(n);
        EXPECT_LE(n.size(), 127u);
        std::string suffix = "-" + std::to_string(i);
        EXPECT_EQ(n, base.substr(0, 127 - suffix.size()) + suffix);
        EXPECT_TRUE(seen.insert(n).second);
        dax_test::write_file(reports + "/" + n + ".xml", "");
    }
}

// The one rule by which the daemon and `daxaudit report` move on to a free name: numbers in
// order from the first asked for, a long base cut so that the number stays whole.
TEST(NextFreeName, MovesOnInOrderAndCutsTheBaseNotTheNumber)
{
    std::vector<std::string> asked;
    std::string got = audit_next_free_name("Copy", 3, [&](const std::string &c) {
        asked.push_back(c);
        return asked.size() == 3;
    });
    EXPECT_EQ(got, "Copy-5");
    EXPECT_EQ(asked, (std::vector<std::string>{"Copy-3", "Copy-4", "Copy-5"}));

    const std::string longest(200, 'b');
    got = audit_next_free_name(longest.c_str(), 12345, [](const std::string &) { return true; });
    EXPECT_EQ(got.size(), AUDIT_NAME_SIZE - 1);
    EXPECT_EQ(got.substr(got.size() - 6), "-12345");

    EXPECT_EQ(audit_next_free_name("Copy", 2147483647L, [](const std::string &) { return false; }),
              "");
}

} // namespace
