// Destination table: sequences of segment lines filed into the table (or the plain group), and
// the SegmentInfo section written from it and parsed back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregation_support.h"
#include "dax_audit_report_gen.h"
#include "handles.h"

using namespace agg_test;

namespace {

// A segment line as the task engine stages it: bracket fields for the Segment element, the
// destination keys in the parameter form behind them.
std::string seg(const std::string &params, const std::string &fields = "[Name=img.E01]")
{
    return "12 - AUDIT_EVNT_TASK_INFO_SEGMENT|{" + fields + "};" + params + ";\n";
}

std::string full(int idx, const std::string &uid, const std::string &path = "/d")
{
    return "DstIdx#" + std::to_string(idx) + ";UniqueID#" + uid + ";Path#" + path +
           ";Filesystem#ext4;SerialNo#S-" + uid;
}

struct seg_fixture {
    audit_seg_table table;
    ptr_array_ptr plain{g_ptr_array_new_with_free_func(audit_free_elem)};

    ~seg_fixture() { audit_free_seg_table(&table); }
    void file(const std::string &line)
    {
        audit_file_segment_line(&table, strdup(line.c_str()), plain.get());
    }
    // What the report gets: "uid:segments ..." for the destinations of the written section,
    // then "| plain N" for the lines left to the plain group.
    std::string summary() const
    {
        mem_report r;
        EXPECT_EQ(audit_write_segment_info(r.writer, &table), 0);
        parsed p(r.finish());
        EXPECT_TRUE(p.ok);
        return p.labelled_counts("/Root/SegmentInfo/Destination", "@UID", "Segment") +
               "| plain " + std::to_string(plain->len);
    }
};

TEST(SegmentTable, Filing)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string want;
    };
    const std::string nd2 = "NumDst#2;";
    const Case cases[] = {
        {"two destinations in turn",
         {seg(nd2 + full(1, "u1")), seg(nd2 + full(1, "u1")), seg(nd2 + full(2, "u2")),
          seg(nd2 + full(2, "u2"))},
         "u1:2 u2:2 | plain 0"},
        {"the current destination wins over DstIdx",
         {seg(nd2 + full(1, "u1")), seg(full(2, "u1"))},
         "u1:2 :0 | plain 0"},
        {"identifier test over the line's identifier only",
         {seg(nd2 + full(1, "abcdef")), seg(full(2, "abc"))},
         "abc:2 :0 | plain 0"},
        {"an empty identifier joins the current destination",
         {seg(nd2 + full(1, "u1")), seg(full(2, "u2")), seg(full(1, ""))},
         "u1:1 :2 | plain 0"},
        {"a taken slot with another identifier grows the table",
         {seg(nd2 + full(1, "u1")), seg(full(2, "u2")), seg(full(1, "u3"))},
         "u1:1 u2:1 u3:1 | plain 0"},
        {"a free named slot is taken",
         {seg(nd2 + full(2, "u2")), seg(full(1, "u1"))},
         "u1:1 u2:1 | plain 0"},
        {"NumDst is read from the first line only",
         {seg("NumDst#1;" + full(1, "u1")), seg("NumDst#5;" + full(2, "u2"))},
         "u1:1 | plain 1"},
        {"no NumDst on the first line: no table",
         {seg(full(1, "u1")), seg(nd2 + full(1, "u1"))},
         "| plain 2"},
        {"NumDst 0", {seg("NumDst#0;" + full(1, "u1"))}, "| plain 1"},
        {"NumDst -3", {seg("NumDst#-3;" + full(1, "u1"))}, "| plain 1"},
        {"NumDst as the first pair carries the line's number in its key",
         {"12 - NumDst#2;" + full(1, "u1") + "\n"},
         "| plain 1"},
        {"DstIdx 0 and too large are plain, even for the current identifier",
         {seg(nd2 + full(1, "u1")), seg(full(0, "u1")), seg(full(3, "u1")),
          seg(full(-1, "u1"))},
         "u1:1 :0 | plain 3"},
        {"each missing key makes the line plain",
         {seg(nd2 + full(1, "u1")),
          seg("UniqueID#u1;Path#/d;Filesystem#f;SerialNo#s"),
          seg("DstIdx#1;Path#/d;Filesystem#f;SerialNo#s"),
          seg("DstIdx#1;UniqueID#u1;Filesystem#f;SerialNo#s"),
          seg("DstIdx#1;UniqueID#u1;Path#/d;SerialNo#s"),
          seg("DstIdx#1;UniqueID#u1;Path#/d;Filesystem#f")},
         "u1:1 :0 | plain 5"},
        // The slot keeps 127 characters, and the line's whole identifier must begin it.
        {"identifiers longer than the field never join a destination",
         {seg(nd2 + full(1, std::string(200, 'x'))), seg(full(2, std::string(200, 'x'))),
          seg(full(1, std::string(200, 'x')))},
         std::string(127, 'x') + ":1 " + std::string(127, 'x') + ":1 " + std::string(127, 'x') +
             ":1 | plain 0"},
        {"an identifier of exactly the field's length still joins",
         {seg(nd2 + full(1, std::string(127, 'y'))), seg(full(2, std::string(127, 'y')))},
         std::string(127, 'y') + ":2 :0 | plain 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seg_fixture f;
        for (const std::string &l : c.lines) f.file(l);
        EXPECT_EQ(f.summary(), c.want);
    }
}

TEST(SegmentTable, SectionWritten)
{
    seg_fixture f;
    f.file(seg("NumDst#3;" + full(1, "u1", "/old"), "[Name=a][Size=1]"));
    f.file(seg(full(1, "u1", "/new"), "[Name=b]"));
    f.file(seg(full(2, "u2", "/d<2>"), "[Name=c]"));
    f.file(seg(full(2, "u9"), "[Name=d]")); // grows: a fourth destination
    mem_report r;
    ASSERT_EQ(audit_write_segment_info(r.writer, &f.table), 0);
    std::string xml = r.finish();
    parsed p(xml);
    ASSERT_TRUE(p.ok) << xml;
    EXPECT_EQ(p.children("/Root"), "SegmentInfo");
    EXPECT_EQ(p.children("/Root/SegmentInfo"), "Destination Destination Destination Destination");
    EXPECT_EQ(p.attrs("/Root/SegmentInfo/Destination[1]"),
              "UID=u1 Path=/new Filesystem=ext4 Serial=S-u1");
    EXPECT_EQ(p.children("/Root/SegmentInfo/Destination[1]"), "Segment Segment");
    EXPECT_EQ(p.attrs("/Root/SegmentInfo/Destination[1]/Segment[1]"), "Name=a Size=1");
    EXPECT_EQ(p.str("/Root/SegmentInfo/Destination[2]/@Path"), "/d<2>");
    // A destination that received no line: four empty attributes, no content.
    EXPECT_EQ(p.attrs("/Root/SegmentInfo/Destination[3]"), "UID= Path= Filesystem= Serial=");
    EXPECT_EQ(p.children("/Root/SegmentInfo/Destination[3]"), "");
    EXPECT_EQ(p.attrs("/Root/SegmentInfo/Destination[4]/Segment"), "Name=d");
}

// A count above the trecord's line count is taken as that count, with one level-4 line for the
// report; an ordinary count is untouched and logs nothing.
TEST(SegmentTable, CountsAreBoundedByTheTrecord)
{
    struct Case {
        const char *num;
        std::vector<int> idx; // DstIdx of the lines filed, each with its own identifier
        std::string want;
        bool logged;
    };
    const Case cases[] = {
        {"4", {1, 4}, "u1:1 :0 :0 u4:1 | plain 0", false},
        {"5", {1}, "u1:1 :0 :0 :0 | plain 0", true},
        {"2147483647", {1, 4, 5, 2147483647}, "u1:1 :0 :0 u4:1 | plain 2", true},
        {"4294967296", {1}, "u1:1 :0 :0 :0 | plain 0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num);
        log_capture logs;
        seg_fixture f;
        f.table.line_bound = 4;
        for (size_t i = 0; i < c.idx.size(); i++)
            f.file(seg((i == 0 ? std::string("NumDst#") + c.num + ";" : std::string()) +
                       full(c.idx[i], "u" + std::to_string(c.idx[i]))));
        EXPECT_EQ(f.summary(), c.want);
        int bound_lines = 0;
        for (const log_line &l : logs.lines())
            if (l.message.find("is more than the 4 lines of the trecord; taken as 4") !=
                std::string::npos) {
                EXPECT_EQ(l.level, 4);
                bound_lines++;
            }
        EXPECT_EQ(bound_lines, c.logged ? 1 : 0);
    }
}

TEST(SegmentTable, ReallocateGrowsByOneEmptyDestination)
{
    seg_fixture f;
    f.file(seg("NumDst#1;" + full(1, "u1")));
    ASSERT_EQ(audit_reallocate_seg_info(&f.table), 0);
    EXPECT_EQ(f.summary(), "u1:1 :0 | plain 0");
    // The new destination is free: the next identifier takes it.
    f.file(seg(full(2, "u2")));
    EXPECT_EQ(f.summary(), "u1:1 u2:1 | plain 0");
}

TEST(SegmentTable, WriterRefusalStopsTheSection)
{
    seg_fixture f;
    f.file(seg("NumDst#1;" + full(1, "u1")));
    log_capture logs;
    failing_writer w;
    EXPECT_EQ(audit_write_segment_info(w.writer, &f.table), -1);
    EXPECT_EQ(logs.level_of("generate_report: Failed to write record opening element"), 4);
}

} // namespace
