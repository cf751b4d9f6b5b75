// Side-file merges: side files in, the report's elements (parsed back) out; files removed once
// opened and kept when they could not be; the hardening against hostile side files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aggregation_support.h"
#include "dax_audit_report_gen.h"
#include "dax_test.h"

using namespace agg_test;

namespace {

using merge_fn = void (*)(gpointer, gpointer);

struct merge_kind {
    merge_fn merge;
    const char *group; // the report's element around the merge; null for push
    const char *line;  // the trecord line before its FilePath
};
const merge_kind FILE_INFO{audit_pull_file_info_records, "FileInfo",
                           "14 - AUDIT_EVNT_TASK_INFO_FILE|{[Count=2][FilePath="};
const merge_kind FILE_ERR{audit_pull_file_err_info_records, "AccessErrors",
                          "21 - AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{[FilePath="};
const merge_kind PUSH{audit_pull_push_info_records, nullptr,
                      "16 - AUDIT_EVNT_TASK_INFO_PUSH|{[FilePath="};

std::string line_for(const merge_kind &k, const std::string &path)
{
    return std::string(k.line) + path + "]}\n";
}

struct merge_result {
    std::string xml;   // the whole report
    std::string inner; // what the merges wrote, between <Root> and </Root>
    bool well_formed = false;
    std::string logs;
};

// Runs the merge over one trecord line per path, inside the merge's group element.
merge_result run_lines(const merge_kind &k, const std::vector<std::string> &lines,
                       log_capture *logs = nullptr)
{
    merge_result res;
    mem_report r;
    if (k.group) xmlTextWriterStartElement(r.writer, BAD_CAST k.group);
    for (const std::string &l : lines) k.merge(const_cast<char *>(l.c_str()), r.writer);
    if (k.group) xmlTextWriterEndElement(r.writer);
    res.xml = r.finish();
    res.well_formed = parsed(res.xml).ok;
    size_t start = res.xml.find("<Root>");
    size_t end = res.xml.rfind("</Root>");
    if (start != std::string::npos && end != std::string::npos)
        res.inner = res.xml.substr(start + 6, end - start - 6);
    if (logs) res.logs = logs->messages();
    return res;
}

// Writes the side files into a scratch directory and merges them, in order.
merge_result run_files(const merge_kind &k, const std::vector<std::string> &contents,
                       scratch_dir &dir, log_capture *logs = nullptr)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < contents.size(); i++)
        lines.push_back(line_for(k, dir.write("side" + std::to_string(i) + ".xml", contents[i])));
    return run_lines(k, lines, logs);
}

std::string fixture(const char *name)
{
    return dax_test::read_file(dax_test::source_dir() + "/tests/fixtures/side/" + name);
}

struct Case {
    const char *what;
    std::vector<std::string> files;
    const char *inner;
};

void check(const merge_kind &k, const Case &c)
{
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    merge_result res = run_files(k, c.files, dir);
    EXPECT_TRUE(res.well_formed) << res.xml;
    EXPECT_EQ(res.inner, c.inner);
    for (size_t i = 0; i < c.files.size(); i++)
        EXPECT_FALSE(dax_test::exists(dir.path("side" + std::to_string(i) + ".xml")));
}

TEST(FileInfoMerge, Shapes)
{
    static const Case cases[] = {
        {"a side file as the task engine writes it",
         {fixture("file_info.xml")},
         "<FileInfo>"
         "<Destination Name=\"E01 image\" UID=\"3F2A-11\" Path=\"/mnt/dst1/case42\" "
         "Filesystem=\"exfat\" SerialNo=\"WX41A\">"
         "<File Name=\"/docs/a.txt\" Hash=\"9e107d9d372bb6826bd81d3542a419d6\" "
         "VHash=\"9e107d9d372bb6826bd81d3542a419d6\" Result=\"Verified\"/>"
         "<File Name=\"/docs/b &amp; c.pdf\" Hash=\"e4d909c290d0fb1ca068ffaddf22cbd0\" "
         "VHash=\"e4d909c290d0fb1ca068ffaddf22cbd0\" Result=\"Verified\"/></Destination>"
         "<Destination Name=\"Copy\" UID=\"77B0-02\" Path=\"/mnt/dst2/case42\" "
         "Filesystem=\"ntfs\" SerialNo=\"ZA19C\">"
         "<File Name=\"/docs/a.txt\" Hash=\"9e107d9d372bb6826bd81d3542a419d6\" VHash=\"\" "
         "Result=\"Failed\"/></Destination></FileInfo>"},
        {"two side files append their destinations; an open one is ended",
         {"<FileInfo><Destination Name=\"d1\"><File Name=\"a\"/>",
          "<FileInfo><Destination Name=\"d2\"><File Name=\"b\"/></Destination></FileInfo>"},
         "<FileInfo><Destination Name=\"d1\"><File Name=\"a\"/></Destination>"
         "<Destination Name=\"d2\"><File Name=\"b\"/></Destination></FileInfo>"},
        {"leaves with end tags and children appear once each",
         {"<FileInfo><Destination><File Name=\"a\"></File><File Name=\"b\"><Part/></File>"
          "</Destination></FileInfo>"},
         "<FileInfo><Destination><File Name=\"a\"/><File Name=\"b\"/><Part/></Destination>"
         "</FileInfo>"},
        {"names are compared by their leading characters",
         {"<FileInfoList><DestinationB Name=\"d\"><FileInfoX/><File/></DestinationB>"
          "</FileInfoList>"},
         "<FileInfo><DestinationB Name=\"d\"><File/></DestinationB></FileInfo>"},
        {"leaves before any destination",
         {"<FileInfo><File Name=\"a\"/><Destination/></FileInfo>"},
         "<FileInfo><File Name=\"a\"/><Destination/></FileInfo>"},
        {"text, comments and instructions are passed over",
         {"<?xml version=\"1.0\"?><!-- c --><FileInfo>\n  <?pi x?>"
          "<Destination>text<![CDATA[<x>]]><File Name=\"a\"/></Destination>\n</FileInfo>"},
         "<FileInfo><Destination><File Name=\"a\"/></Destination></FileInfo>"},
        {"a document type, even an empty one, refuses the whole file",
         {"<!-- c --><!DOCTYPE FileInfo><FileInfo><Destination><File Name=\"a\"/></Destination>"
          "</FileInfo>"},
         "<FileInfo/>"},
        {"a root only adds nothing", {"<FileInfo/>"}, "<FileInfo/>"},
        {"empty", {""}, "<FileInfo/>"},
        {"not XML", {"FilePath=/etc/passwd\n"}, "<FileInfo/>"},
        {"a prefixed name is made namespace-clean",
         {"<FileInfo xmlns:n=\"urn:x\"><Destination><n:File Name=\"a\"/></Destination></FileInfo>"},
         "<FileInfo><Destination><n_File Name=\"a\"/></Destination></FileInfo>"},
    };
    for (const Case &c : cases) check(FILE_INFO, c);
}

TEST(FileInfoMerge, ValuesRoundTrip)
{
    struct ValueCase {
        const char *in;   // the attribute as the side file writes it
        const char *want; // its value read back from the report
    };
    static const ValueCase cases[] = {
        {"a&lt;b&gt;c&amp;d&quot;e'f", "a<b>c&d\"e'f"},
        {"line&#10;tab&#9;cr&#13;end", "line\ntab\tcr\rend"},
        {"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.in);
        for (const char *element : {"File", "Destination"}) { // a leaf, and a container
            scratch_dir dir;
            std::string side = std::string("<FileInfo><") +
                               element + " Name=\"" + c.in + "\"/></FileInfo>";
            merge_result res = run_files(FILE_INFO, {side}, dir);
            parsed p(res.xml);
            ASSERT_TRUE(p.ok) << res.xml;
            EXPECT_EQ(p.str(std::string("/Root/FileInfo/") + element + "/@Name"), c.want);
        }
    }
}

TEST(AccessErrorMerge, Shapes)
{
    static const Case cases[] = {
        {"a side file as the task engine writes it",
         {fixture("access_errors.xml")},
         "<AccessErrors><File Name=\"/sys/locked.db\"/><File Name=\"/pagefile.sys\"/><File/>"
         "</AccessErrors>"},
        {"the singular root is skipped too; containers inside become siblings",
         {"<AccessError><Dir Name=\"d\"><File Name=\"x\"/></Dir></AccessError>"},
         "<AccessErrors><Dir Name=\"d\"/><File Name=\"x\"/></AccessErrors>"},
        {"two files in line order",
         {"<AccessErrors><File Name=\"a\"/></AccessErrors>",
          "<AccessErrors><File Name=\"b\"/></AccessErrors>"},
         "<AccessErrors><File Name=\"a\"/><File Name=\"b\"/></AccessErrors>"},
        {"truncated", {"<AccessErrors><File Name=\"a\"/><File Na"},
         "<AccessErrors><File Name=\"a\"/></AccessErrors>"},
    };
    for (const Case &c : cases) check(FILE_ERR, c);
}

TEST(PushMerge, Shapes)
{
    static const Case cases[] = {
        {"a side file as the task engine writes it",
         {fixture("push.xml")},
         "<PushInfo Name=\"push-1\" Result=\"OK\"><Case Name=\"case42\" "
         "DestnPath=\"/net/share/case42\" Format=\"E01\" HashType=\"MD5\">"
         "<CaseSegment Name=\"img.E01\" Hash=\"0cc175b9c0f1b6a831c399e269772661\" "
         "VHash=\"0cc175b9c0f1b6a831c399e269772661\" PushResult=\"Pushed\"/>"
         "<CaseSegment Name=\"img.E02\" Hash=\"92eb5ffee6ae2fec3ad71c777531578f\" "
         "PushResult=\"Failed\"/></Case></PushInfo>"},
        {"a CaseSegment with an end tag and children does not take the parent's end",
         {"<P><CaseSegment Name=\"s\"><X/></CaseSegment><Y/></P>"},
         "<P><CaseSegment Name=\"s\"/><X/><Y/></P>"},
        {"a container written as an empty element",
         {"<P><C/><CaseSegment/></P>"}, "<P><C/><CaseSegment/></P>"},
        {"every name beginning like CaseSegment is a leaf",
         {"<P><CaseSegX><Z/></CaseSegX></P>"}, "<P><CaseSegX/><Z/></P>"},
        {"a truncated file: the open containers are ended",
         {"<P Name=\"p\"><C><CaseSegment Name=\"a\"/>", "<Q/>"},
         "<P Name=\"p\"><C><CaseSegment Name=\"a\"/></C></P><Q/>"},
        {"empty", {""}, ""},
    };
    for (const Case &c : cases) check(PUSH, c);
}

TEST(SideFileMerges, Messages)
{
    scratch_dir dir;
    const std::string ok = dir.path("ok.xml"), bad = dir.path("bad.xml"),
                      gone = dir.path("gone.xml");
    struct LogCase {
        const merge_kind &k;
        std::string line;
        std::string content; // written to the path first unless empty
        std::vector<std::pair<int, std::string>> want;
    };
    const LogCase cases[] = {
        {FILE_INFO, "14 - F|{[Other=1]}\n", "",
         {{4, "audit_pull_file_info_records: FilePath not found"}}},
        {FILE_ERR, "21 - F|{[Other=1]}\n", "",
         {{4, "audit_pull_file_err_info_records: FilePath not found"},
          {0, "audit_pull_file_err_info_records: Out"}}},
        {PUSH, "16 - F\n", "", {{4, "audit_pull_push_info_records: FilePath not found"}}},
        {FILE_INFO, line_for(FILE_INFO, gone), "",
         {{0, "audit_pull_file_info_records: FilePath found '" + gone + "'"},
          {4, "afx_read_report_file: Unable to open '" + gone + "'"}}},
        {FILE_ERR, line_for(FILE_ERR, gone), "",
         {{0, "audit_pull_file_err_info_records: FilePath found '" + gone + "'"},
          {4, "audit_pull_file_err_info_records: Unable to open '" + gone + "'"},
          {0, "audit_pull_file_err_info_records: Out"}}},
        {PUSH, line_for(PUSH, gone), "",
         {{0, "audit_pull_push_info_records: FilePath found '" + gone + "'"},
          {4, "audit_pull_push_info_records: Unable to open '" + gone + "'"}}},
        // The library's own message: file and line, never the bytes it quotes from the file.
        {FILE_INFO, line_for(FILE_INFO, bad), "<FileInfo><Destination>",
         {{0, "audit_pull_file_info_records: FilePath found '" + bad + "'"},
          {4, "audit_pull_file_info_records: " + bad + ":1: Extra content at the end of the document"},
          {4, "afx_read_report_file: failed to parse '" + bad + "'"}}},
        {FILE_ERR, line_for(FILE_ERR, bad), "<AccessErrors><File Name=\"a\"/><Fi",
         {{0, "audit_pull_file_err_info_records: FilePath found '" + bad + "'"},
          {4, "audit_pull_file_err_info_records: " + bad + ":1: Couldn't find end of Start Tag ..."},
          {4, "audit_pull_file_err_info_records: failed to parse '" + bad + "'"},
          {0, "audit_pull_file_err_info_records: Out"}}},
        {PUSH, line_for(PUSH, bad), "",
         {{0, "audit_pull_push_info_records: FilePath found '" + bad + "'"},
          {4, "audit_pull_push_info_records: " + bad + ":1: Extra content at the end of the document"},
          {4, "audit_pull_push_info_records: failed to parse '" + bad + "'"}}},
        {FILE_ERR, line_for(FILE_ERR, ok), "<AccessErrors><File Other=\"1\"/></AccessErrors>",
         {{0, "audit_pull_file_err_info_records: FilePath found '" + ok + "'"},
          {0, "audit_pull_file_err_info_records: Attribute null!"},
          {0, "audit_pull_file_err_info_records: Out"}}},
        {FILE_INFO, line_for(FILE_INFO, ok), "<FileInfo/>",
         {{0, "audit_pull_file_info_records: FilePath found '" + ok + "'"}}},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.line);
        std::string target = c.line.find(ok) != std::string::npos    ? ok
                             : c.line.find(bad) != std::string::npos ? bad
                                                                     : "";
        if (!target.empty()) dax_test::write_file(target, c.content);
        log_capture logs;
        merge_result res = run_lines(c.k, {c.line});
        EXPECT_TRUE(res.well_formed) << res.xml;
        std::vector<std::pair<int, std::string>> got;
        for (const log_line &l : logs.lines()) got.emplace_back(l.level, l.message);
        EXPECT_EQ(got, c.want);
    }
}

// The library's messages name what they found in the file; those names never reach the log,
// and neither do the bytes it would print beneath the message.
TEST(SideFileMerges, LibraryMessagesKeepTheInputOut)
{
    struct MsgCase {
        const char *content;
        const char *message; // what follows "audit_pull_file_info_records: PATH:LINE: "
    };
    static const MsgCase cases[] = {
        {"<FileInfo><e></f></FileInfo>", "1: Opening and ending tag mismatch: ... line 1 and ..."},
        {"<FileInfo>\n<SECRETNAME a=\"1\" a=\"2\"/></FileInfo>",
         "2: Attribute ... redefined"},
        {"<FileInfo>\xff\xfeSECRET</FileInfo>", "1: Input is not proper UTF-8, indicate encoding !"},
        {"SECRET-FIRST-LINE\n", "1: Document is empty"},
    };
    for (const MsgCase &c : cases) {
        SCOPED_TRACE(c.content);
        scratch_dir dir;
        std::string path = dir.write("side.xml", c.content);
        log_capture logs;
        run_lines(FILE_INFO, {line_for(FILE_INFO, path)});
        std::string want = "audit_pull_file_info_records: " + path + ":" + c.message;
        EXPECT_EQ(logs.level_of(want), 4) << logs.messages();
        EXPECT_EQ(logs.messages().find("SECRET"), std::string::npos) << logs.messages();
    }
}

TEST(SideFileMerges, OnlyRegularFilesAreOpenedAndKept)
{
    scratch_dir dir;
    std::string target = dir.write("target.xml", "<FileInfo><Destination/></FileInfo>");
    std::string link = dir.path("link.xml");
    std::string sub = dir.path("sub.xml");
    std::string fifo = dir.path("fifo.xml");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {link, sub, fifo}) {
        SCOPED_TRACE(path);
        log_capture logs;
        merge_result res = run_lines(FILE_INFO, {line_for(FILE_INFO, path)});
        EXPECT_EQ(res.inner, "<FileInfo/>");
        EXPECT_EQ(logs.level_of("afx_read_report_file: Unable to open '" + path + "'"), 4);
        EXPECT_TRUE(dax_test::exists(path));
    }
    EXPECT_TRUE(dax_test::exists(target));
}

TEST(SideFileMerges, UnreadableFileIsKept)
{
    if (geteuid() == 0) GTEST_SKIP() << "root reads a mode-000 file; nothing to test as root";
    scratch_dir dir;
    std::string path = dir.write("locked.xml", "<AccessErrors/>");
    chmod(path.c_str(), 0);
    log_capture logs;
    run_lines(FILE_ERR, {line_for(FILE_ERR, path)});
    EXPECT_EQ(logs.level_of("audit_pull_file_err_info_records: Unable to open '" + path + "'"), 4);
    EXPECT_TRUE(dax_test::exists(path));
}

TEST(SideFileMerges, HostileSideFiles)
{
    scratch_dir dir;
    std::string key = dir.write("norvalis_rsa.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                                                    "SECRETKEYMATERIAL\n");
    std::string lol = "<!DOCTYPE FileInfo [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char prev = 'a';
    for (char e = 'b'; e <= 'k'; e++, prev++) {
        lol += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; i++) lol += std::string("&") + prev + ";";
        lol += "\">";
    }
    lol += "]>";
    struct HostileCase {
        const char *what;
        std::string content;
    };
    const HostileCase cases[] = {
        {"entity expansion in an attribute",
         lol + "<FileInfo><Destination Name=\"&k;\"><File Name=\"&k;\"/></Destination></FileInfo>"},
        {"entity expansion in content", lol + "<FileInfo><Destination>&k;</Destination></FileInfo>"},
        {"external entity in content",
         "<!DOCTYPE FileInfo [<!ENTITY k SYSTEM \"file://" + key +
             "\">]><FileInfo><Destination><File Name=\"x\">&k;</File></Destination></FileInfo>"},
        {"external entity in an attribute",
         "<!DOCTYPE FileInfo [<!ENTITY k SYSTEM \"" + key +
             "\">]><FileInfo><Destination Name=\"&k;\"/></FileInfo>"},
        {"external parameter entity",
         "<!DOCTYPE FileInfo [<!ENTITY % p SYSTEM \"" + key +
             "\"> %p;]><FileInfo><Destination Name=\"x\"/></FileInfo>"},
        {"external DTD", "<!DOCTYPE FileInfo SYSTEM \"" + key +
                             "\"><FileInfo><Destination Name=\"x\"/></FileInfo>"},
        {"XInclude", "<FileInfo xmlns:xi=\"http://www.w3.org/2001/XInclude\"><Destination>"
                     "<xi:include href=\"" + key + "\" parse=\"text\"/></Destination></FileInfo>"},
        {"an attribute beyond the default size limit",
         "<FileInfo><Destination Name=\"" + std::string(11 << 20, 'x') + "\"/></FileInfo>"},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.write("side.xml", c.content);
        log_capture logs;
        merge_result res = run_lines(FILE_INFO, {line_for(FILE_INFO, path)});
        EXPECT_TRUE(res.well_formed) << res.xml.substr(0, 2000);
        EXPECT_EQ(res.xml.find("SECRETKEYMATERIAL"), std::string::npos);
        EXPECT_EQ(logs.messages().find("SECRETKEYMATERIAL"), std::string::npos);
        EXPECT_LT(res.xml.size(), 100000u);
        EXPECT_FALSE(dax_test::exists(path));
    }
    EXPECT_TRUE(dax_test::exists(key));
}

TEST(SideFileMerges, DeepNestingIsEndedInFull)
{
    std::string deep;
    for (int i = 0; i < 5000; i++) deep += "<C>";
    struct DeepCase {
        const merge_kind &k;
        std::string content;
    };
    const DeepCase cases[] = {
        {PUSH, "<P>" + deep},
        {FILE_INFO, "<FileInfo><Destination>" + deep},
    };
    for (const DeepCase &c : cases) {
        SCOPED_TRACE(c.k.line);
        scratch_dir dir;
        log_capture logs;
        merge_result res = run_files(c.k, {c.content, "<After/>"}, dir);
        ASSERT_TRUE(res.well_formed) << res.xml.substr(0, 500);
        // The second file's element lands outside everything the first one opened.
        parsed p(res.xml);
        std::string top = c.k.group ? "/Root/" + std::string(c.k.group) + "/" : "/Root/";
        EXPECT_EQ(p.str("count(" + top + "After)"), "1") << res.xml.substr(res.xml.size() - 200);
    }
}

TEST(SideFileMerges, WriterRefusalStopsAndRemoves)
{
    struct RefusalCase {
        const merge_kind &k;
        const char *content;
        const char *log;
    };
    static const RefusalCase cases[] = {
        {FILE_INFO, "<FileInfo><Destination Name=\"d\"/></FileInfo>",
         "audit_pull_file_info_records: Failed to start element 'Destination'"},
        {FILE_ERR, "<AccessErrors><File Name=\"a\"/></AccessErrors>",
         "audit_pull_file_err_info_records: Failed to start element 'File'"},
        {PUSH, "<P><CaseSegment/></P>", "audit_pull_push_info_records: Failed to start element 'P'"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.log);
        scratch_dir dir;
        std::string path = dir.write("side.xml", c.content);
        log_capture logs;
        failing_writer w;
        std::string line = line_for(c.k, path);
        c.k.merge(const_cast<char *>(line.c_str()), w.writer);
        EXPECT_EQ(logs.level_of(c.log), 4) << logs.messages();
        EXPECT_EQ(logs.messages().find("failed to parse"), std::string::npos);
        EXPECT_FALSE(dax_test::exists(path));
    }
}

size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

TEST(SideFileMerges, NoDescriptorIsLeft)
{
    scratch_dir dir;
    std::string fifo = dir.path("fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    size_t before = open_descriptors();
    run_files(FILE_INFO, {fixture("file_info.xml"), "<FileInfo><Destination>", ""}, dir);
    run_files(PUSH, {fixture("push.xml"), "<P><C>"}, dir);
    run_files(FILE_ERR, {fixture("access_errors.xml")}, dir);
    run_lines(FILE_ERR, {line_for(FILE_ERR, fifo), line_for(FILE_ERR, dir.path("none.xml"))});
    EXPECT_EQ(open_descriptors(), before);
}

// Counts what a writer puts out, without keeping it.
struct counting_writer {
    size_t bytes = 0;
    xmlTextWriterPtr writer;
    counting_writer()
    {
        xmlOutputBufferPtr out = xmlOutputBufferCreateIO(
            [](void *ctx, const char *, int len) {
                static_cast<counting_writer *>(ctx)->bytes += static_cast<size_t>(len);
                return len;
            },
            [](void *) { return 0; }, this, nullptr);
        writer = xmlNewTextWriter(out);
    }
    size_t finish()
    {
        xmlFreeTextWriter(writer);
        return bytes;
    }
};

TEST(SideFileMerges, MillionEntriesStreamed)
{
    auto merged_bytes = [](int entries) {
        scratch_dir dir;
        std::string path = dir.path("big.xml");
        FILE *f = fopen(path.c_str(), "w");
        fputs("<FileInfo><Destination Name=\"d\">", f);
        for (int i = 0; i < entries; i++) fprintf(f, "<File Name=\"f%07d\" Hash=\"h\"/>", i);
        fputs("</Destination></FileInfo>", f);
        fclose(f);
        counting_writer w;
        xmlTextWriterStartElement(w.writer, BAD_CAST "FileInfo");
        std::string line = line_for(FILE_INFO, path);
        audit_pull_file_info_records(const_cast<char *>(line.c_str()), w.writer);
        xmlTextWriterEndElement(w.writer);
        EXPECT_FALSE(dax_test::exists(path));
        return w.finish();
    };
    const int n = 1000000;
    size_t one = merged_bytes(1);
    size_t many = merged_bytes(n);
    // Every entry comes out as <File Name="f0000000" Hash="h"/>.
    EXPECT_EQ(many - one, static_cast<size_t>(n - 1) * std::string("<File Name=\"f0000000\" Hash=\"h\"/>").size());
}

} // namespace
