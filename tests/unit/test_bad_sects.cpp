// Bay table: error lines gathered per bay (or filed as plain), the exact log sequence of the
// gathering, and the ErrorInfo section written from the table and parsed back.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "aggregation_support.h"
#include "dax_audit_report_gen.h"
#include "handles.h"

using namespace agg_test;

namespace {

std::string err(const std::string &fields)
{
    return "7 - AUDIT_EVNT_TASK_INFO_ERR|{" + fields + "}\n";
}

// The fields of a complete line of bay idx, all but the table size.
std::string bay_fields(int idx, int lines, int sects, const std::string &ranges,
                       const std::string &name)
{
    return "[BadBayIndex=" + std::to_string(idx) + "][BadBayLinesNo=" + std::to_string(lines) +
           "][BadSectsNo=" + std::to_string(sects) + "][Bay=" + name +
           "][BadType=Read][Completed=Yes][BadSects=" + ranges + "]";
}

std::string bay_line(int idx, int lines, int sects, const std::string &ranges = "1-2",
                     const std::string &name = "Bay 1")
{
    return err(bay_fields(idx, lines, sects, ranges, name));
}

// The first error line of a task carries the table size too.
std::string first_line(int nbays, int idx, int lines, int sects, const std::string &ranges = "1-2")
{
    return err("[BadBaysNo=" + std::to_string(nbays) + "]" +
               bay_fields(idx, lines, sects, ranges, "Bay 1"));
}

struct bs_fixture {
    bs_info_rec table;
    ptr_array_ptr plain{g_ptr_array_new_with_free_func(audit_free_elem)};

    ~bs_fixture() { audit_free_bs_info(&table); }
    int gather(const std::string &line)
    {
        return audit_gather_error_line(&table, strdup(line.c_str()), plain.get());
    }
    // What the report gets: "NumBadSects:elements ..." for the bays of the written section,
    // then "| plain N" for the lines left to the plain group.
    std::string summary() const
    {
        mem_report r;
        EXPECT_EQ(audit_write_error_info(r.writer, &table, nullptr), 0);
        parsed p(r.finish());
        EXPECT_TRUE(p.ok);
        return p.labelled_counts("/Root/ErrorInfo/Drive", "@NumBadSects", "BadSects") +
               "| plain " + std::to_string(plain->len);
    }
};

// A first line (BadBaysNo then the bay keys) joined into one trecord line.
std::string joined_first(int nbays, const std::string &rest)
{
    return err("[BadBaysNo=" + std::to_string(nbays) + "]" + rest);
}

TEST(BayTable, Gathering)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string want;
    };
    const std::string full0 = "[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=3][Bay=B][BadType=R]"
                              "[Completed=Y][BadSects=1]";
    const Case cases[] = {
        {"two lines of bay 0",
         {joined_first(2, full0), bay_line(0, 2, 4)},
         "7:2 0:0 | plain 0"},
        {"BadSectsNo 0 is not counted",
         {joined_first(2, full0), bay_line(0, 2, 0)},
         "3:1 0:0 | plain 1"},
        {"a line without Bay is counted but not gathered",
         {joined_first(2, full0),
          err("[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][BadType=R][Completed=Y]"
              "[BadSects=9]")},
         "8:1 0:0 | plain 1"},
        {"no BadBaysNo on the first line: no table",
         {bay_line(0, 1, 1), joined_first(2, full0)},
         "| plain 2"},
        {"BadBaysNo 0", {joined_first(0, full0)}, "| plain 1"},
        {"BadBaysNo negative", {joined_first(-5, full0)}, "| plain 1"},
        {"bay index -1, 2 and 99 are out of range",
         {joined_first(2, full0), bay_line(-1, 1, 1), bay_line(2, 1, 1), bay_line(99, 1, 1)},
         "3:1 0:0 | plain 3"},
        {"lines beyond the bay's slots are plain (and counted)",
         {joined_first(1, "[BadBayIndex=0][BadBayLinesNo=1][BadSectsNo=1][Bay=B][BadType=R]"
                          "[Completed=Y][BadSects=1]"),
          bay_line(0, 1, 2)},
         "3:1 | plain 1"},
        {"a larger BadBayLinesNo later does not grow the slots",
         {joined_first(1, full0), bay_line(0, 5, 1), bay_line(0, 5, 1)},
         "5:2 | plain 1"},
        {"a smaller BadBayLinesNo later leaves later slots unwritten",
         {joined_first(1, full0), bay_line(0, 1, 1)},
         "4:1 | plain 0"},
        {"BadBayLinesNo 0 and -1",
         {joined_first(1, full0), bay_line(0, 0, 1), bay_line(0, -1, 1)},
         "3:1 | plain 2"},
        {"the total saturates",
         {joined_first(1, full0), bay_line(0, 2, INT_MAX)},
         "2147483647:2 | plain 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bs_fixture f;
        for (const std::string &l : c.lines) EXPECT_EQ(f.gather(l), 0);
        EXPECT_EQ(f.summary(), c.want);
    }
}

TEST(BayTable, LogSequenceOfAGatheredLine)
{
    log_capture logs;
    bs_fixture f;
    f.gather(first_line(2, 0, 2, 3, "100-102"));
    EXPECT_EQ(logs.messages(), "process_audit_report: AUDIT_EVNT_TASK_INFO_ERR\n"
                               "process_audit_report: bs_info_rec.nbays = -1\n"
                               "process_audit_report: err_info_rec.nbays=2 (2)\n"
                               "process_audit_report: BadBayIndex: idx=0 (0)\n"
                               "process_audit_report: nlines=2 (2)\n"
                               "process_audit_report: nbadsects=3 (3)\n"
                               "process_audit_report: bay_name=Bay 1\n"
                               "process_audit_report: err_type=Read\n"
                               "process_audit_report: complete=Yes\n"
                               "process_audit_report: elem=[7|{[BadSects=100-102]}]\n");
    for (const log_line &l : logs.lines()) EXPECT_EQ(l.level, 0) << l.message;
}

TEST(BayTable, EachMissingKey)
{
    struct Case {
        const char *fields;
        const char *log_tail; // the messages after "bs_info_rec.nbays = 2"
        int counted;
    };
    static const Case cases[] = {
        {"[BadBayLinesNo=2][BadSectsNo=5][Bay=B][BadType=R][Completed=Y][BadSects=9]",
         "process_audit_report: 'BayIndex' value is NULL!!!\n", 0},
        {"[BadBayIndex=0][BadSectsNo=5][Bay=B][BadType=R][Completed=Y][BadSects=9]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: 'BadBayLinesNo' value is NULL!!!\n"
         "process_audit_report: nlines is 0!\n",
         0},
        {"[BadBayIndex=0][BadBayLinesNo=2][Bay=B][BadType=R][Completed=Y][BadSects=9]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: nlines=2 (2)\n"
         "process_audit_report: 'BadSectsNo' value is NULL!!!\n"
         "process_audit_report: nbadsects is 0!\n",
         0},
        {"[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][BadType=R][Completed=Y][BadSects=9]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: nlines=2 (2)\n"
         "process_audit_report: nbadsects=5 (5)\n"
         "process_audit_report: Failed to get Bay elem from data list!\n",
         5},
        {"[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][Bay=B][Completed=Y][BadSects=9]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: nlines=2 (2)\n"
         "process_audit_report: nbadsects=5 (5)\n"
         "process_audit_report: bay_name=B\n"
         "process_audit_report: Failed to get Error Type elem from data list!\n",
         5},
        {"[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][Bay=B][BadType=R][BadSects=9]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: nlines=2 (2)\n"
         "process_audit_report: nbadsects=5 (5)\n"
         "process_audit_report: bay_name=B\n"
         "process_audit_report: err_type=R\n"
         "process_audit_report: Failed to get 'completed' elem from data list!\n",
         5},
        {"[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][Bay=B][BadType=R][Completed=Y]",
         "process_audit_report: BadBayIndex: idx=0 (0)\n"
         "process_audit_report: nlines=2 (2)\n"
         "process_audit_report: nbadsects=5 (5)\n"
         "process_audit_report: bay_name=B\n"
         "process_audit_report: err_type=R\n"
         "process_audit_report: complete=Y\n"
         "process_audit_report: Failed to get BadSects elem from data list!\n",
         5},
        {"[BadBayIndex=99][BadBayLinesNo=2][BadSectsNo=5]",
         "process_audit_report: BadBayIndex: idx=99 (99)\n"
         "process_audit_report: BadBayIndex 99 out of range\n",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        bs_fixture f;
        f.gather(first_line(2, 0, 2, 3));
        log_capture logs;
        EXPECT_EQ(f.gather(err(c.fields)), 0);
        EXPECT_EQ(logs.messages(), std::string("process_audit_report: AUDIT_EVNT_TASK_INFO_ERR\n"
                                               "process_audit_report: bs_info_rec.nbays = 2\n") +
                                       c.log_tail);
        // Only the first line's element is written; a missing key after BadSectsNo still
        // leaves the line's count in the total.
        EXPECT_EQ(f.summary(), std::to_string(3 + c.counted) + ":1 0:0 | plain 1");
        ASSERT_EQ(f.plain->len, 1u);
        EXPECT_EQ(std::string(static_cast<char *>(g_ptr_array_index(f.plain.get(), 0))),
                  err(c.fields));
    }
    // Only the missing BadSects is a failure of a step; the other misses are detail.
    log_capture logs;
    bs_fixture f;
    f.gather(first_line(1, 0, 1, 1));
    f.gather(err("[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5][Bay=B][BadType=R][Completed=Y]"));
    EXPECT_EQ(logs.level_of("process_audit_report: Failed to get BadSects elem from data list!"), 4);
}

TEST(BayTable, EmptyTableLogs)
{
    struct Case {
        const char *line;
        const char *log;
    };
    static const Case cases[] = {
        {"[BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5]",
         "process_audit_report: 'BadBaysNo' value is NULL!!!"},
        {"[BadBaysNo=0][BadBayIndex=0][BadBayLinesNo=2][BadSectsNo=5]",
         "process_audit_report: err_info_rec.nbays=0 (0)"},
        {"[BadBaysNo=-3][BadBayIndex=-1][BadBayLinesNo=2][BadSectsNo=5]",
         "process_audit_report: err_info_rec.nbays=-3 (-3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_capture logs;
        bs_fixture f;
        EXPECT_EQ(f.gather(err(c.line)), 0);
        EXPECT_EQ(f.summary(), "| plain 1");
        EXPECT_EQ(logs.level_of(c.log), 0) << logs.messages();
        EXPECT_NE(logs.messages().find("out of range"), std::string::npos) << logs.messages();
    }
}

TEST(BayTable, SectionWritten)
{
    bs_fixture f;
    f.gather(first_line(3, 0, 3, 3, "10-12"));
    f.gather(bay_line(0, 3, 4, "20-23", "Bay <1>"));
    f.gather(bay_line(2, 1, 1, std::string(1100, '9')));
    f.gather(bay_line(0, 2, 5, "30-34")); // the bay's line count drops to 2: slot 3 not written
    mem_report r;
    ASSERT_EQ(audit_write_error_info(r.writer, &f.table, nullptr), 0);
    std::string xml = r.finish();
    parsed p(xml);
    ASSERT_TRUE(p.ok) << xml;
    EXPECT_EQ(p.children("/Root/ErrorInfo"), "Drive Drive Drive");
    EXPECT_EQ(p.attrs("/Root/ErrorInfo/Drive[1]"),
              "Bay=Bay 1 ErrorType=Read NumBadSects=12 Completed=Yes");
    EXPECT_EQ(p.children("/Root/ErrorInfo/Drive[1]"), "BadSects BadSects");
    EXPECT_EQ(p.str("/Root/ErrorInfo/Drive[1]/BadSects[1]"), "10-12");
    EXPECT_EQ(p.str("/Root/ErrorInfo/Drive[1]/BadSects[2]"), "20-23");
    EXPECT_EQ(p.attrs("/Root/ErrorInfo/Drive[2]"), "Bay= ErrorType= NumBadSects=0 Completed=");
    EXPECT_EQ(p.children("/Root/ErrorInfo/Drive[2]"), "");
    // An element is cut to a line copy's length.
    EXPECT_EQ(p.str("/Root/ErrorInfo/Drive[3]/BadSects"),
              std::string(AUDIT_LINE_MAX - std::string("7|{[BadSects=").size(), '9'));
}

// Lines the table could not gather are still written: their sectors in the entry of the bay
// their Bay names, any other line whole in a plain group before the section.
TEST(BayTable, LinesNotGatheredAreWritten)
{
    struct Case {
        const char *what;
        std::string line;
        const char *bays;  // BadSects of each bay entry, "|" between bays
        const char *plain; // the plain group's children
    };
    const Case cases[] = {
        {"no Completed: the bay its Bay names",
         err("[BadBayIndex=1][BadBayLinesNo=1][BadSectsNo=2][Bay=Bay 2][BadType=R][BadSects=8,9]"),
         "10-12|8,9", ""},
        {"no slot left: its own bay", bay_line(0, 1, 2, "40-41"), "10-12 40-41|", ""},
        {"no BadBayIndex, Bay names a bay", err("[Bay=Bay 1][BadSects=77]"), "10-12 77|", ""},
        {"Bay names no bay", err("[BadBayIndex=0][Bay=Bay 9][BadSects=77]"), "10-12|",
         "BadBayIndex Bay BadSects"},
        {"no BadSects", err("[BadBayIndex=0][BadBayLinesNo=1][BadSectsNo=1][Bay=Bay 1]"), "10-12|",
         "BadBayIndex BadBayLinesNo BadSectsNo Bay"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bs_fixture f;
        f.gather(first_line(2, 0, 1, 3, "10-12"));
        f.gather(err("[BadBayIndex=1][BadBayLinesNo=1][BadSectsNo=0][Bay=Bay 2]"));
        f.gather(c.line);
        log_capture logs;
        mem_report r;
        ASSERT_EQ(audit_write_error_info(r.writer, &f.table, f.plain.get()), 0);
        parsed p(r.finish());
        ASSERT_TRUE(p.ok);
        // The line of bay 2 without sectors always stays a line: the plain group comes first.
        std::string bays;
        for (int i = 1; i <= 2; i++) {
            if (i > 1) bays += "|";
            std::string d = "/Root/ErrorInfo[2]/Drive[" + std::to_string(i) + "]";
            for (int k = 1; !p.str(d + "/BadSects[" + std::to_string(k) + "]").empty(); k++)
                bays += (k > 1 ? " " : "") + p.str(d + "/BadSects[" + std::to_string(k) + "]");
        }
        EXPECT_EQ(bays, c.bays);
        EXPECT_EQ(p.children("/Root/ErrorInfo[1]"),
                  std::string("BadBayIndex BadBayLinesNo BadSectsNo Bay") +
                      (*c.plain ? " " : "") + c.plain);
        for (const log_line &l : logs.lines()) EXPECT_EQ(l.level, 4) << l.message;
        EXPECT_EQ(logs.lines().size(), 2u) << logs.messages();
    }
}

TEST(BayTable, WriterRefusalStopsTheSection)
{
    bs_fixture f;
    f.gather(first_line(1, 0, 1, 1));
    log_capture logs;
    failing_writer w;
    EXPECT_EQ(audit_write_error_info(w.writer, &f.table, nullptr), -1);
    EXPECT_EQ(logs.level_of("generate_report: Failed to write record opening element"), 4);
}

} // namespace
