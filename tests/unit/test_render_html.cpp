// The audit stylesheet and generate_report_html: every value of a report reaches the page whole,
// the page is well-formed, the summary, labels, units, grids, contents and banner say what they
// should, the signature section tells how to check the files, and the renderer writes nothing but
// the HTML file. (The layout in headless Chromium is an integration test: test_render_layout.)
#include "dax_build_info.h"
#include "dax_version.h"
#include "render_html.h"
#include "render_support.h"

#include <gtest/gtest.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace render_test;

namespace {

struct html_doc {
    xmlDoc *doc = nullptr;
    bool well_formed = false;
    explicit html_doc(const std::string &path)
    {
        // libxml2's HTML parser knows HTML 4 only: section, nav and wbr are "unknown tags" to it,
        // and every other error counts.
        int errors = 0;
        xmlSetStructuredErrorFunc(&errors, [](void *n, xmlErrorPtr e) {
            if (e && e->code != XML_HTML_UNKNOWN_TAG) ++*static_cast<int *>(n);
        });
        htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
        doc = htmlCtxtReadFile(ctxt, path.c_str(), nullptr, HTML_PARSE_NONET | HTML_PARSE_NOWARNING);
        well_formed = doc && errors == 0;
        htmlFreeParserCtxt(ctxt);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
    }
    ~html_doc() { xmlFreeDoc(doc); }
    std::string text() const
    {
        xmlChar *t = doc ? xmlNodeGetContent(xmlDocGetRootElement(doc)) : nullptr;
        std::string s = t ? reinterpret_cast<const char *>(t) : "";
        xmlFree(t);
        return s;
    }
    // The texts of the nodes an XPath expression selects.
    std::vector<std::string> select(const char *expr) const
    {
        std::vector<std::string> out;
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr), ctx);
        if (res && res->nodesetval)
            for (int i = 0; i < res->nodesetval->nodeNr; i++) {
                xmlChar *t = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
                out.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
                xmlFree(t);
            }
        xmlXPathFreeObject(res);
        xmlXPathFreeContext(ctx);
        return out;
    }
};

// The text of the only node an XPath expression selects, or "<n nodes>".
std::string one(const html_doc &page, const char *expr)
{
    std::vector<std::string> v = page.select(expr);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " nodes>";
}

// Whitespace collapsed, as a reader sees it.
std::string words(const std::string &s)
{
    std::string out;
    for (char c : s) {
        bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out.push_back(space ? ' ' : c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// "2000398934016" as the page writes a count: "2,000,398,934,016".
std::string with_separators(const std::string &digits)
{
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

bool all_digits(const std::string &v)
{
    return !v.empty() && v.size() <= 15 && v.find_first_not_of("0123456789") == std::string::npos;
}

std::string render_fixture(const scratch &s, const char *name)
{
    std::string html = s.html_dir + "/" + std::string(name) + ".html";
    EXPECT_EQ(generate_report_html(stylesheet().c_str(), fixture(name).c_str(), html.c_str()), 0);
    return html;
}

std::string render_page(const scratch &s, const std::string &xml_name, const std::string &xml_content)
{
    std::string xml = s.xml_dir + "/" + xml_name;
    dax_test::write_file(xml, xml_content);
    std::string html = s.html_dir + "/out.html";
    EXPECT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    return html;
}

} // namespace


TEST(RenderHtml, FixturesAreWellFormedAndShowEveryValue)
{
    struct Case {
        const char *fixture;
        int banners; // "INCOMPLETE" banners: no end recorded, and the file broken off
    };
    static const Case cases[] = {
        {"demo.xml", 0},   {"all_groups.xml", 0},        {"scripts.xml", 0}, {"incomplete.xml", 1},
        {"full_task.xml", 0}, {"escapes_unicode.xml", 1}, {"partial.xml", 1}, {"wipe.xml", 0},
        {"bad_sectors.xml", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch s;
        std::string html = s.html_dir + "/r.html";
        ASSERT_EQ(generate_report_html(stylesheet().c_str(), fixture(c.fixture).c_str(), html.c_str()), 0);
        html_doc page(html);
        ASSERT_NE(page.doc, nullptr);
        EXPECT_TRUE(page.well_formed);
        std::string text = squash(page.text());
        std::vector<std::string> values = report_values(fixture(c.fixture));
        ASSERT_GT(values.size(), 5u);
        // Every value whole: as written, or a count with its separators, or, for a list of bad
        // sectors, each LBA in a cell of its own or inside a run "a–b".
        std::vector<std::string> cells = page.select("//table[@class='grid lbas']//td");
        auto covered = [&](long long lba) {
            for (const std::string &c : cells) {
                std::string::size_type dash = c.find("–");
                long long a = atoll(c.c_str()), b = dash == std::string::npos ? a : atoll(c.c_str() + dash + 3);
                if (!c.empty() && a <= lba && lba <= b) return true;
            }
            return false;
        };
        for (const std::string &v : values) {
            if (!cells.empty() && v.find(',') != std::string::npos &&
                v.find_first_not_of("0123456789,") == std::string::npos) {
                for (const char *p = v.c_str(); *p; p += strspn(p, ",")) {
                    EXPECT_TRUE(covered(atoll(p))) << p;
                    p += strcspn(p, ",");
                }
                continue;
            }
            EXPECT_TRUE(text.find(squash(v)) != std::string::npos ||
                        (all_digits(v) && text.find(with_separators(v)) != std::string::npos))
                << v;
        }
        EXPECT_EQ(page.select("//div[@class='banner incomplete']").size(), static_cast<size_t>(c.banners));
        // The summary comes first, then the contents, whose links all lead somewhere.
        EXPECT_EQ(page.select("//body/*[self::section or self::nav][1][@class='summary']/@data-section"),
                  std::vector<std::string>{"summary"});
        std::vector<std::string> links = page.select("//nav[@class='toc']//a/@href");
        EXPECT_EQ(links.size(), page.select("//h2[@id]").size());
        for (const std::string &href : links) {
            std::string expr = "//*[@id='" + href.substr(1) + "']";
            EXPECT_EQ(page.select(expr.c_str()).size(), 1u) << href;
        }
        // Self-contained: no scripts, nothing fetched from elsewhere; links only inside the page.
        std::string raw = dax_test::read_file(html);
        for (const char *bad : {"<script", "src=", "@import", "url(", "href=\"http", "href=\"file"})
            EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
        EXPECT_EQ(page.select("//a[not(starts-with(@href, '#'))]").size(), 0u);
    }
}

TEST(RenderHtml, MarkupInValuesIsEscaped)
{
    scratch s;
    std::string html = s.html_dir + "/r.html";
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), fixture("escapes_unicode.xml").c_str(), html.c_str()), 0);
    std::string raw = dax_test::read_file(html);
    EXPECT_EQ(raw.find("<script>"), std::string::npos);
    EXPECT_NE(raw.find("&lt;script&gt;"), std::string::npos);
    html_doc page(html);
    EXPECT_EQ(page.select("//h1"), std::vector<std::string>{"Audit report: case Fall <42> & \"Ærø\""});
    EXPECT_EQ(page.select("//title"), std::vector<std::string>{"Audit report escapes_unicode"});
}

// The summary holds the facts a court asks first, each from where it must come: times, unit and
// duration from the daemon's own start and duration lines, never from a task's key of that name.
TEST(RenderHtml, SummaryFacts)
{
    struct Case {
        const char *fixture;
        const char *label;
        const char *value;
    };
    static const Case cases[] = {
        {"demo.xml", "Case number", "2026-0142"},
        {"demo.xml", "Examiner", "J. Marsh"},
        {"demo.xml", "Agency", "County Digital Forensics Unit"},
        {"demo.xml", "Evidence number", "EV-17"},
        {"demo.xml", "Description", "Laptop SSD, evidence bag 17"},
        {"demo.xml", "Operation", "Copy"},
        {"demo.xml", "Mode", "Verified"},
        {"demo.xml", "Result", "Success"},
        {"demo.xml", "Source drive: bay", "S1"},
        {"demo.xml", "Source drive: model", "SAMSUNG MZ7LN512HAJQ"},
        {"demo.xml", "Source drive: serial number", "S3TVNX0K612345"},
        {"demo.xml", "Source drive: capacity", "64.02 GB (64,023,257,088 bytes)"},
        {"demo.xml", "Hash MD5 (bay S1)", "9e107d9d372bb6826bd81d3542a419d6"},
        {"demo.xml", "Hash SHA-256 (bay S1)", "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
        {"demo.xml", "Verification: bay D2", "Match · 2026-0142.E01 · MD5"},
        {"demo.xml", "Destination 2", "/mnt/dest2/2026-0142: 2026-0142.E01 to 2026-0142.E02 (2 segments)"},
        {"demo.xml", "Start (local time)", "2026-12-17T09:14:02+01:00 (CET)"},
        {"demo.xml", "Start (UTC)", "2026-12-17T08:14:02Z"},
        // The renderer's zone (UTC here) is not the task's: the end keeps the start's offset.
        {"demo.xml", "End (local time)", "2026-12-17T10:16:07+01:00 (offset of the start, CET)"},
        {"demo.xml", "End (UTC)", "2026-12-17T09:16:07Z"},
        {"demo.xml", "Duration", "01:02:05"},
        {"demo.xml", "Vendor", "Norvalis"},
        {"demo.xml", "Product", "RVQ"},
        {"demo.xml", "Unit serial number", "RVQ0000FIX01"},
        {"demo.xml", "Software version", "1.0u3"},
        {"demo.xml", "MD5 of this report", "not signed (see Signature)"},
        // UTC keeps its own date; a task's Vendor, Time and Date on its end line, and a task's
        // Duration on an operation line, change nothing.
        {"scripts.xml", "Start (local time)", "2026-12-17T07:42:38+14:00 (+14)"},
        {"scripts.xml", "Start (UTC)", "2026-12-16T17:42:38Z"},
        {"scripts.xml", "End (UTC)", "2026-12-16T17:42:41Z"},
        {"scripts.xml", "Duration", "00:00:03"},
        {"scripts.xml", "Vendor", "Norvalis"},
        {"scripts.xml", "Examiner", "王小明"},
        {"scripts.xml", "Agency", "شرطة دبي"},
        // Durations past 99 hours; a zone west of UTC.
        {"all_groups.xml", "Start (local time)", "2026-12-16T23:58:41-08:00 (PST)"},
        {"all_groups.xml", "Start (UTC)", "2026-12-17T07:58:41Z"},
        {"all_groups.xml", "End (local time)", "2026-12-21T03:58:48-08:00 (offset of the start, PST)"},
        {"all_groups.xml", "Duration", "100:00:07"},
        {"all_groups.xml", "Result", "Not a success: Completed with errors"},
        // No end recorded: no end, no duration, though the task wrote a Duration key.
        {"incomplete.xml", "End", "not recorded"},
        {"incomplete.xml", "Duration", "not recorded (the end of the task was not recorded)"},
        {"incomplete.xml", "Agency", "not recorded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.label);
        scratch s;
        html_doc page(render_fixture(s, c.fixture));
        std::string expr = std::string("//section[@class='summary']//tr[th='") + c.label + "']/td";
        EXPECT_EQ(words(one(page, expr.c_str())), c.value);
    }
}

// Every outcome on the summary, with its count, a failure said in words and marked for colour,
// "none recorded" where the report holds none.
TEST(RenderHtml, SummaryOutcomes)
{
    struct Case {
        const char *fixture;
        const char *label;
        const char *value;
        bool fail;
    };
    static const Case cases[] = {
        {"demo.xml", "Status", "Completed", false},
        {"demo.xml", "Result", "Success", false},
        {"demo.xml", "Bad sectors", "none recorded", false},
        {"demo.xml", "Read errors", "none recorded", false},
        {"demo.xml", "Files that could not be read", "none recorded", false},
        {"demo.xml", "Files not verified", "none recorded", false},
        {"demo.xml", "Pushes that failed", "none recorded", false},
        {"demo.xml", "Wipe passes that failed", "none recorded", false},
        {"demo.xml", "Verifications that did not match", "none recorded (2 checks)", false},
        {"all_groups.xml", "Bad sectors: bay S1", "Errors: 13 bad sectors in 6 runs; on read error: Skip", true},
        {"all_groups.xml", "Read errors", "Errors: 13 read errors; on read error: Skip", true},
        {"all_groups.xml", "Files that could not be read", "Errors: 2 files", true},
        {"all_groups.xml", "Files not verified", "Failed: 1 of 3 files: Skipped 1", true},
        {"all_groups.xml", "Pushes that failed", "Failed: 1 of 2 pushed segments: Failed 1", true},
        {"all_groups.xml", "Wipe passes that failed", "none recorded (2 passes)", false},
        {"all_groups.xml", "Verifications that did not match", "none recorded (1 check)", false},
        {"all_groups.xml", "Other steps that failed", "none recorded (5 steps)", false},
        {"demo.xml", "Other steps that failed", "none recorded", false},
        {"wipe.xml", "Status", "Not a success: Failed", true},
        {"wipe.xml", "Wipe passes that failed", "Failed: 1 of 3 passes: bay D1 pass 2 Failed (write errors: 3)", true},
        {"wipe.xml", "Bad sectors", "none recorded", false},
        {"incomplete.xml", "Status", "Not a success: Stopped", true},
        {"incomplete.xml", "Result", "not recorded", false},
        // Lines outside the bay table, without a table at all.
        {"scripts.xml", "Bad sectors: bay S1", "Errors: 3 bad sectors in 1 run (lines outside the bay table)", true},
        {"scripts.xml", "Files not verified", "3 of 3 files: OK 3", false},
        // Lines that lacked keys: counted where they were written, the read-error setting beside.
        {"bad_sectors.xml", "Bad sectors: bay S1", "Errors: 5 bad sectors in 2 runs; on read error: Zeros", true},
        {"bad_sectors.xml", "Bad sectors: bay S2", "Errors: 5 bad sectors in 3 runs; on read error: Zeros", true},
        {"bad_sectors.xml", "Bad sectors: bay S3",
         "Errors: 1 bad sector in 1 run (lines outside the bay table); on read error: Zeros", true},
        {"bad_sectors.xml", "Read errors", "Errors: 11 read errors; on read error: Zeros", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.label);
        scratch s;
        html_doc page(render_fixture(s, c.fixture));
        std::string row = std::string("//section[@class='summary']//table[@data-section='outcomes']//tr[th='") +
                          c.label + "']/td";
        EXPECT_EQ(words(one(page, row.c_str())), c.value);
        EXPECT_EQ(page.select((row + "[contains(@class, 'fail')]/strong[@class='fail']").c_str()).size(),
                  c.fail ? 1u : 0u);
    }
    // Outcomes of a report without its end, or cut off, are said to be counted in what it holds.
    for (auto [name, notes] : {std::pair{"demo.xml", 0u}, {"incomplete.xml", 1u}, {"partial.xml", 1u}}) {
        scratch s;
        html_doc page(render_fixture(s, name));
        EXPECT_EQ(page.select("//section[@class='summary']//p[contains(@class, 'outcomes-partial')]").size(), notes)
            << name;
    }
    // The other steps a task may fail, each named by its group.
    scratch s;
    html_doc page(render_page(s, "steps.xml",
                              "<AuditReport><DriveUnlock><Drive Bay=\"S1\" Result=\"Unlocked\"/></DriveUnlock>"
                              "<SecureWipeInfo><Drive Bay=\"D2\" Result=\"Aborted\"/></SecureWipeInfo></AuditReport>"));
    EXPECT_EQ(words(one(page, "//table[@data-section='outcomes']//tr[th='Other steps that failed']/td")),
              "Failed: 1 of 2 steps: Secure erase bay D2 Aborted");
}

// A drive is named by the role the task gave it: "Source drive" only for a source.
TEST(RenderHtml, DrivesUnderTheirRoles)
{
    scratch s;
    html_doc wipe(render_fixture(s, "wipe.xml"));
    EXPECT_EQ(words(wipe.text()).find("Source drive"), std::string::npos);
    EXPECT_EQ(words(one(wipe, "//section[@class='summary']//tr[th='Destination drive']/td")),
              "bay D1 · WDC WD20EZAZ-00GGJB0 · serial number WD-WX12D80ABC01 · 2,000,398,934,016 bytes");
    html_doc demo(render_fixture(s, "demo.xml"));
    EXPECT_EQ(demo.select("//section[@class='summary']//tr[th='Destination drive']").size(), 2u);
    EXPECT_EQ(demo.select("//section[@class='summary']//tr[starts-with(th, 'Source drive')]").size(), 4u);
}

// Values the task wrote under the names the daemon owns say so where they are shown; the
// daemon's own duration does not.
TEST(RenderHtml, TaskValuesUnderTheDaemonsNamesAreMarked)
{
    struct Case {
        const char *fixture;
        const char *expr;
        std::vector<std::string> labels;
    };
    static const Case cases[] = {
        {"scripts.xml", "//section[@data-section='General']//th",
         {"Vendor", "Product", "Software version", "Software build date", "Unit serial number",
          "Start time (local)", "Start time (UTC)", "Start date (local)", "Result (end of task)",
          "Vendor (reported by the task)", "Start time (local) (reported by the task)",
          "Start date (local) (reported by the task)"}},
        {"scripts.xml", "//section[@data-section='Operation']//th",
         {"Operation", "Mode", "Duration (reported by the task)", "Duration"}},
        {"incomplete.xml", "//section[@data-section='Operation']//th[@title='Duration']",
         {"Duration (reported by the task)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.expr);
        scratch s;
        html_doc page(render_fixture(s, c.fixture));
        std::vector<std::string> got;
        for (const std::string &t : page.select(c.expr)) got.push_back(words(t));
        EXPECT_EQ(got, c.labels);
    }
}

// The summary and the Signature section name the software that made the page exactly.
TEST(RenderHtml, ReportSoftwareIsNamed)
{
    const std::string want = std::string("daxauditd ") + DAX_VERSION + ", source revision " +
                             DAX_SOURCE_REVISION + ", built " + DAX_BUILD_DATE;
    for (const char *fixture : {"demo.xml", "incomplete.xml"}) {
        SCOPED_TRACE(fixture);
        scratch s;
        html_doc page(render_fixture(s, fixture));
        EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='Report software']/td")), want);
        EXPECT_EQ(words(one(page, "//section[@data-section='signature']//tr[th='Report software']/td")), want);
        // The unit's own software version stays where the report puts it.
        EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='Software version']/td")), "1.0u3");
    }
}

// Local times for the instant they show: in the renderer's zone when it is the task's, the end
// in the rules in force at the end, the zone named.
TEST(RenderHtml, EndInTheZoneRulesAtTheEnd)
{
    struct Case {
        const char *tz;
        const char *fixture;
        const char *start, *end;
    };
    static const Case cases[] = {
        // Summer time ends during the task.
        {"Europe/Berlin", "wipe.xml", "2026-10-24T23:30:00+02:00 (CEST, Europe/Berlin)",
         "2026-10-25T03:30:00+01:00 (CET, Europe/Berlin)"},
        {":America/Los_Angeles", "all_groups.xml", "2026-12-16T23:58:41-08:00 (PST, America/Los_Angeles)",
         "2026-12-21T03:58:48-08:00 (PST, America/Los_Angeles)"},
        // A zone whose rules give the start another offset is not the task's.
        {"Asia/Tokyo", "wipe.xml", "2026-10-24T23:30:00+02:00 (CEST)",
         "2026-10-25T04:30:00+02:00 (offset of the start, CEST)"},
    };
    const char *saved = getenv("TZ");
    const std::string before = saved ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + ": " + c.fixture);
        setenv("TZ", c.tz, 1);
        tzset();
        scratch s;
        html_doc page(render_fixture(s, c.fixture));
        EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='Start (local time)']/td")), c.start);
        EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='End (local time)']/td")), c.end);
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Names, paths, serials and hashes are set left to right as isolated runs (dir="ltr", which the
// PDF renderer reads too); hashes are in <code class="hash">.
TEST(RenderHtml, LeftToRightValuesAndHashes)
{
    scratch s;
    html_doc page(render_fixture(s, "scripts.xml"));
    std::vector<std::string> ltr = page.select("//section[@data-section='FileInfo']//td[@dir='ltr']");
    EXPECT_NE(std::find(ltr.begin(), ltr.end(), "/المستندات/تقرير.docx"), ltr.end());
    // Its right-to-left names each isolated, so that the path reads from its root.
    EXPECT_EQ(page.select("//td[@dir='ltr'][starts-with(., '/المستندات')]/bdi[@dir='ltr']"),
              (std::vector<std::string>{"المستندات", "تقرير.docx"}));
    EXPECT_EQ(page.select("//section[@data-section='FileInfo']//td[starts-with(., '/evidence')]//bdi").size(), 0u);
    std::vector<std::string> hashes = page.select("//code[@class='hash' and @dir='ltr']");
    for (const char *h : {"8277e0910d750195b448797616e091ad", "0cc175b9c0f1b6a831c399e269772661",
                          "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"})
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), h), hashes.end()) << h;
    EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='Case number']/td[@dir='ltr']")),
              "案件-2026-甲-0815");
    EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='Source drive: serial number']/td[@dir='ltr']")),
              "50026B7782ABCDEF");
    // Words of a language are not forced left to right.
    EXPECT_EQ(page.select("//section[@class='summary']//tr[th='Agency']/td[@dir]").size(), 0u);
    html_doc all(render_fixture(s, "all_groups.xml"));
    EXPECT_EQ(all.select("//section[@data-section='FileInfo']//td[code[@class='hash']]").size(), 4u);
    EXPECT_EQ(all.select("//table[@class='grid lbas']//td[@dir]").size(), 0u);
}

// Every report, whatever it holds, states each outcome on page 1 of its HTML and of its PDF.
TEST(RenderHtml, EveryFixtureStatesItsOutcomesOnPageOne)
{
    static const char *const labels[] = {"Status", "Result", "Bad sectors", "Read errors",
                                         "Files that could not be read", "Files not verified",
                                         "Pushes that failed", "Wipe passes that failed",
                                         "Verifications that did not match", "Other steps that failed"};
    for (const char *name : {"demo.xml", "all_groups.xml", "scripts.xml", "incomplete.xml", "full_task.xml",
                                "escapes_unicode.xml", "partial.xml", "wipe.xml", "bad_sectors.xml"}) {
        SCOPED_TRACE(name);
        scratch s;
        std::string html = render_fixture(s, name), pdf = s.pdf_dir + "/p.pdf";
        html_doc page(html);
        std::vector<std::string> rows = page.select("//section[@class='summary']//table[@data-section='outcomes']//th");
        ASSERT_GE(rows.size(), std::size(labels));
        ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
        std::string page1 =
            words(dax_test::run({"/usr/bin/pdftotext", "-f", "1", "-l", "1", "-layout", "-enc", "UTF-8", pdf, "-"}).out);
        for (const char *label : labels) {
            EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                    [&](const std::string &r) { return r.rfind(label, 0) == 0; }) > 0,
                      true)
                << label;
            EXPECT_NE(page1.find(label), std::string::npos) << label << "\n" << page1;
        }
        // No drive is called the source unless the task says so.
        const bool source = dax_test::read_file(fixture(name)).find("Role=\"Source\"") != std::string::npos;
        EXPECT_EQ(page1.find("Source drive") != std::string::npos, source) << page1;
    }
}

// Page 1 of every fixture's PDF, as pdftotext reads it: the outcomes with their counts, "none
// recorded" for a clean report, no source drive where the task has none.
TEST(RenderHtml, PdfFirstPageTellsTheOutcomes)
{
    struct Case {
        const char *fixture;
        std::vector<const char *> present, absent;
    };
    static const Case cases[] = {
        {"demo.xml", {"Outcomes", "Bad sectors none recorded", "Read errors none recorded", "Source drive: bay S1"}, {"Errors:"}},
        {"all_groups.xml",
         {"Bad sectors: bay S1 Errors: 13 bad sectors in 6 runs", "Files that could not be read Errors: 2 files",
          "Pushes that failed Failed: 1 of 2 pushed segments", "Read errors Errors: 13 read errors"},
         {}},
        {"wipe.xml", {"Wipe passes that failed Failed: 1 of 3 passes: bay D1 pass 2 Failed (write errors: 3)", "Destination drive bay D1"}, {"Source drive"}},
        {"incomplete.xml", {"INCOMPLETE", "Status Not a success: Stopped", "Bad sectors none recorded"}, {}},
        {"scripts.xml", {"Bad sectors: bay S1 Errors: 3 bad sectors in 1 run"}, {}},
        {"bad_sectors.xml", {"Bad sectors: bay S2 Errors: 5 bad sectors in 3 runs", "Bad sectors: bay S3"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch s;
        std::string html = render_fixture(s, c.fixture), pdf = s.pdf_dir + "/p.pdf";
        ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
        std::string page1 =
            words(dax_test::run({"/usr/bin/pdftotext", "-f", "1", "-l", "1", "-layout", "-enc", "UTF-8", pdf, "-"}).out);
        for (const char *p : c.present) EXPECT_NE(page1.find(p), std::string::npos) << p << "\n" << page1;
        for (const char *a : c.absent) EXPECT_EQ(page1.find(a), std::string::npos) << a << "\n" << page1;
    }
}

// Headings and labels in words, the XML name in title; unknown names as they are; byte and sector
// counts with separators and a decimal size.
TEST(RenderHtml, LabelsAndUnits)
{
    struct Case {
        const char *fixture;
        const char *expr;
        const char *text;
    };
    static const Case cases[] = {
        {"demo.xml", "//h2[@title='DriveInfo']", "Drives"},
        {"demo.xml", "//h2[@title='VerifyInfo']", "Verification"},
        {"demo.xml", "//h2[@title='Hash']", "Acquisition hashes"},
        {"demo.xml", "//section[@data-section='General']//th[@title='SWVersion']", "Software version"},
        {"demo.xml", "(//section[@data-section='SegmentInfo']//h3)[1]", "Destination 1: /mnt/dest1/2026-0142"},
        {"demo.xml", "(//section[@data-section='SegmentInfo']//th[@title='UID'])[1]", "Unique ID"},
        {"demo.xml", "//section[@data-section='Operation']//tr[th='Segment size']/td",
         "34.36 GB (34,359,738,368 bytes)"},
        {"demo.xml", "//div[@class='record'][2]//tr[th='Capacity']/td", "2.00 TB (2,000,398,934,016 bytes)"},
        {"demo.xml", "//div[@class='record'][2]//tr[th='Sectors']/td", "3,907,029,168"},
        {"demo.xml", "//div[@class='record'][2]//tr[th='Sector size']/td", "512 bytes"},
        {"demo.xml", "//div[@class='record'][2]/h4", "Drive in bay D1 (Destination)"},
        {"full_task.xml", "//h2[@title='VendorExtra']", "VendorExtra"},
        {"full_task.xml", "//section[@data-section='VendorExtra']//th[@title='Kind']", "Kind"},
        {"all_groups.xml", "//section[@data-section='General']//th[@title='Result']", "Result (end of task)"},
        {"all_groups.xml", "//h2[@title='AccessErrors']", "Files that could not be read"},
        {"all_groups.xml", "//section[@data-section='ResizeInfo']//tbody/tr/td[3]", "1.00 TB (1,000,204,886,016 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.expr);
        scratch s;
        html_doc page(render_fixture(s, c.fixture));
        EXPECT_EQ(words(one(page, c.expr)), c.text);
    }
    // Every label cell names its XML element or attribute.
    scratch s;
    html_doc page(render_fixture(s, "all_groups.xml"));
    EXPECT_EQ(page.select("//table[contains(@class,'kv')]//th[not(@title) or @title='']").size(), 0u);
    EXPECT_EQ(page.select("//table[contains(@class,'grid')]/thead//th[not(@title) or @title='']").size(), 0u);
}

// A group whose lines share their keys is one grid, a row per line; lines with different keys
// stay a label/value list; bad sectors come in columns with runs as ranges.
TEST(RenderHtml, GroupsWithSharedKeysAreGrids)
{
    scratch s;
    {
        html_doc page(render_fixture(s, "demo.xml"));
        EXPECT_EQ(page.select("//section[@data-section='Hash']//table[@class='grid']/thead//th"),
                  (std::vector<std::string>{"Bay", "Algorithm", "Hash"}));
        EXPECT_EQ(page.select("//section[@data-section='Hash']//table[@class='grid']/tbody/tr[2]/td"),
                  (std::vector<std::string>{"S1", "SHA-256",
                                            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"}));
        EXPECT_EQ(page.select("//section[@data-section='Operation']//table[contains(@class,'kv')]//tr").size(), 12u);
    }
    struct Case {
        const char *name;
        const char *xml;
        size_t grid_rows; // 0: a label/value table
    };
    static const Case cases[] = {
        {"three lines", "<AuditReport><Hash><A>1</A><B>2</B><A>3</A><B>4</B><A>5</A><B>6</B></Hash></AuditReport>", 3},
        {"one key a line", "<AuditReport><Hash><A>1</A><A>2</A></Hash></AuditReport>", 2},
        {"keys differ", "<AuditReport><Hash><A>1</A><B>2</B><A>3</A><C>4</C></Hash></AuditReport>", 0},
        {"last line short", "<AuditReport><Hash><A>1</A><B>2</B><A>3</A></Hash></AuditReport>", 0},
        {"one line", "<AuditReport><Hash><A>1</A><B>2</B></Hash></AuditReport>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        html_doc page(render_page(s, "g.xml", c.xml));
        EXPECT_EQ(page.select("//section[@data-section='Hash']//table[@class='grid']/tbody/tr").size(), c.grid_rows);
        // Nothing lost either way.
        std::string text = squash(page.select("//section[@data-section='Hash']")[0]);
        for (const char *v : {"1", "2"}) EXPECT_NE(text.find(v), std::string::npos);
    }
    html_doc page(render_fixture(s, "all_groups.xml"));
    std::vector<std::string> lbas = page.select("//table[@class='grid lbas']/tbody/tr/td");
    // 90000 ends the first line, 90001 starts the second: one run.
    EXPECT_EQ(lbas, (std::vector<std::string>{"1024–1027", "88172–88174", "88190", "90000–90002", "120000", "999999999",
                                              "", ""}));
    EXPECT_EQ(one(page, "//section[@data-section='ErrorInfo']//tr[th='Bad sectors']/td"), "13");
}

// The banner says INCOMPLETE exactly when the end was not recorded, whatever the report's size.
TEST(RenderHtml, IncompleteBannerOnlyWithoutEnd)
{
    const std::string ended = "<Operation><Mode>x</Mode><Duration>00:01:02</Duration></Operation>";
    // One text node past libxml2's default 10 MB limit: a report that large is still complete.
    const std::string huge(11 * 1000 * 1000, 'h');
    struct Case {
        const char *name;
        std::string xml;
        bool banner;
    };
    const Case cases[] = {
        {"ended", "<AuditReport>" + ended + "</AuditReport>", false},
        {"no operation group", "<AuditReport><General><Vendor>N</Vendor></General></AuditReport>", true},
        {"duration not last", "<AuditReport><Operation><Duration>00:01:02</Duration><Mode>x</Mode></Operation></AuditReport>",
         true},
        {"not a duration", "<AuditReport><Operation><Duration>soon</Duration></Operation></AuditReport>", true},
        {"large and complete", "<AuditReport>" + ended + "<Hash><Note>" + huge + "</Note><Note>tail-value</Note></Hash></AuditReport>",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        html_doc page(render_page(s, "r.xml", c.xml));
        std::vector<std::string> banner = page.select("//body/div[@class='banner incomplete']");
        ASSERT_EQ(banner.size(), c.banner ? 1u : 0u);
        if (c.banner) {
            EXPECT_EQ(words(banner[0]).rfind("INCOMPLETE: the end of this task was not recorded; this report holds "
                                             "the events staged until its report was written (", 0),
                      0u)
                << banner[0];
        }
        if (std::string(c.name) == "large and complete") {
            std::string raw = dax_test::read_file(s.html_dir + "/out.html");
            EXPECT_NE(raw.find("tail-value"), std::string::npos);
            EXPECT_NE(raw.find(huge), std::string::npos);
        }
    }
}

TEST(RenderHtml, TitleFallsBackFromCaseNumberToMethodToReportName)
{
    struct Case {
        const char *xml;
        const char *title;
    };
    static const Case cases[] = {
        {"<AuditReport><Operation><Method>Wipe</Method></Operation><CaseInfo><CaseNumber>C-9</CaseNumber>"
         "</CaseInfo></AuditReport>",
         "Audit report: case C-9"},
        {"<AuditReport><Operation><Method>Wipe</Method></Operation><CaseInfo><CaseNumber> </CaseNumber>"
         "</CaseInfo></AuditReport>",
         "Audit report: Wipe"},
        {"<AuditReport><General><Vendor>Norvalis</Vendor></General></AuditReport>", "Audit report: Wipe-1781"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        scratch s;
        html_doc page(render_page(s, "Wipe-1781.xml", c.xml));
        EXPECT_EQ(page.select("//title"), std::vector<std::string>{"Audit report Wipe-1781"});
        EXPECT_EQ(page.select("//meta[@name='report-name']/@content"), std::vector<std::string>{"Wipe-1781"});
        EXPECT_EQ(page.select("//meta[@name='generator']/@content"),
                  std::vector<std::string>{std::string("daxauditd ") + DAX_VERSION});
        EXPECT_EQ(page.select("//h1"), std::vector<std::string>{c.title});
    }
}

TEST(RenderHtml, UnknownShapesAreShownGenerically)
{
    scratch s;
    html_doc page(render_page(s, "r.xml",
                         "<AuditReport><DriveInfo><Drive A=\"1\" B=\"2\"/><Pass C=\"3\" A=\"4\"/></DriveInfo>"
                         "<Mystery>before-text<Deep><Deeper X=\"x-val\"><Leaf>leaf-val</Leaf></Deeper></Deep>after-text</Mystery>"
                         "<Lonely/></AuditReport>"));
    // Rows of different elements in one section say which element each row is.
    EXPECT_EQ(page.select("//section[@data-section='DriveInfo']//table[@class='grid']/thead/tr/th"),
              (std::vector<std::string>{"Record", "A", "B", "C"}));
    EXPECT_EQ(page.select("//section[@data-section='DriveInfo']//table[@class='grid']/tbody/tr[2]/td"),
              (std::vector<std::string>{"Pass", "4", "", "3"}));
    EXPECT_EQ(page.select("//section[@data-section='Mystery']//h3"), std::vector<std::string>{"Deep 1"});
    EXPECT_EQ(page.select("//h4"), std::vector<std::string>{"Deeper 1"});
    std::string text = squash(page.text());
    for (const char *v : {"before-text", "after-text", "x-val", "leaf-val", "Lonely", "Empty."}) EXPECT_NE(text.find(v), std::string::npos) << v;
}

TEST(RenderHtml, SignatureSectionShowsDigestKeyFingerprintAndHowToCheck)
{
    dax_test::temp_root keys; // has a public key made by openssl
    scratch s;
    std::string xml = s.xml_dir + "/Case-1.xml";
    dax_test::write_file(xml, dax_test::read_file(fixture("demo.xml")));
    const std::string md5 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    dax_test::write_file(s.xml_dir + "/Case-1_sign.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditSignature>\n<Version>2</Version>\n"
                         "<MD5SUM>" + md5 + "</MD5SUM>\n<EncryptedSignature>00ff</EncryptedSignature>\n<PublicKey>" +
                             dax_test::read_file(keys.pubkey_file) + "</PublicKey>\n</AuditSignature>\n");
    dax_test::run_result fp = dax_test::run(
        {"/bin/sh", "-c", "openssl pkey -pubin -in '" + keys.pubkey_file + "' -outform DER | sha256sum"});
    ASSERT_EQ(fp.status, 0) << fp.err;
    std::string fingerprint = fp.out.substr(0, 64);

    std::string html = s.html_dir + "/Case-1.html";
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    html_doc page(html);
    EXPECT_EQ(one(page, "//section[@data-section='signature']//tr[th='MD5 of this report']/td"), md5);
    EXPECT_EQ(one(page, "//section[@data-section='signature']//tr[th='Public key SHA-256 fingerprint']/td"), fingerprint);
    EXPECT_EQ(one(page, "//section[@data-section='signature']//tr[th='SHA-256 manifest']/td"), "Case-1.sha256");
    EXPECT_EQ(one(page, "//section[@data-section='signature']//tr[th='Manifest signature']/td"), "Case-1.sha256.sig");
    EXPECT_EQ(page.select("//section[@data-section='signature']/pre"),
              (std::vector<std::string>{"sha256sum -c Case-1.sha256",
                                        "openssl dgst -sha256 -verify unit_pub.pem -signature Case-1.sha256.sig "
                                        "Case-1.sha256"}));
    EXPECT_EQ(page.select("//meta[@name='report-md5']/@content"), std::vector<std::string>{md5});
    EXPECT_EQ(words(one(page, "//section[@class='summary']//tr[th='MD5 of this report']/td")),
              md5 + " (see Signature)");
    EXPECT_EQ(squash(page.select("//section[@data-section='signature']")[0]).find("notsigned"), std::string::npos);
}

TEST(RenderHtml, UnreadableSignatureFileIsNotShownAsSigned)
{
    struct Case {
        const char *name;
        const char *content;
    };
    static const Case cases[] = {
        {"garbage", "not xml at all"},
        {"short digest", "<AuditSignature><MD5SUM>abc</MD5SUM><PublicKey>x</PublicKey></AuditSignature>"},
        {"bad key",
         "<AuditSignature><MD5SUM>0123456789abcdef0123456789abcdef</MD5SUM><PublicKey>-----BEGIN PUBLIC "
         "KEY-----\nAAAA\n-----END PUBLIC KEY-----\n</PublicKey></AuditSignature>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        dax_test::write_file(s.xml_dir + "/r_sign.xml", c.content);
        log_capture log(s.root.dir + "/log");
        html_doc page(render_page(s, "r.xml", "<AuditReport/>"));
        std::vector<std::string> sig = page.select("//section[@data-section='signature']");
        ASSERT_EQ(sig.size(), 1u);
        EXPECT_NE(squash(sig[0]).find("cannotberead:thisreportisnotsigned."), std::string::npos) << sig[0];
        EXPECT_EQ(page.select("//meta[@name='report-md5']/@content"), std::vector<std::string>{""});
        EXPECT_NE(log.text().find("generate_report_html: "), std::string::npos);
    }
}

TEST(RenderHtml, FailuresLeaveNoFileAndAreLogged)
{
    struct Case {
        const char *name;
        const char *xslt;   // relative to the scratch directory, or absolute
        const char *xml;    // content written to in.xml, nullptr for none
        const char *html;   // relative to the scratch directory
    };
    static const Case cases[] = {
        {"no stylesheet", "missing.xslt", "<AuditReport/>", "html/out.html"},
        {"stylesheet is not xslt", "in.xml", "<AuditReport/>", "html/out.html"},
        {"no report", nullptr, nullptr, "html/out.html"},
        {"empty report", nullptr, "", "html/out.html"},
        {"no output directory", nullptr, "<AuditReport/>", "missing/out.html"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string xml = s.xml_dir + "/in.xml";
        if (c.xml) dax_test::write_file(xml, c.xml);
        std::string xslt = c.xslt ? s.xml_dir + "/" + c.xslt : stylesheet();
        std::string html = s.xml_dir + "/" + c.html;
        dax_test::write_file(s.html_dir + "/out.html", "previous rendering");
        std::set<std::string> before = listing(s.html_dir);
        log_capture log(s.root.dir + "/log");
        EXPECT_EQ(generate_report_html(xslt.c_str(), xml.c_str(), html.c_str()), -1);
        EXPECT_EQ(listing(s.html_dir), before);
        EXPECT_EQ(dax_test::read_file(s.html_dir + "/out.html"), "previous rendering");
        EXPECT_NE(log.text().find(" generate_report_html: "), std::string::npos) << log.text();
    }
}

TEST(RenderHtml, WritesNothingButTheHtmlFile)
{
    scratch s;
    std::string xml = s.xml_dir + "/r.xml";
    dax_test::write_file(xml, dax_test::read_file(fixture("demo.xml")));
    std::set<std::string> xml_before = listing(s.xml_dir), html_before = listing(s.html_dir);
    std::string html = s.html_dir + "/r.html";
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    EXPECT_EQ(listing(s.xml_dir), xml_before);
    html_before.insert("r.html");
    EXPECT_EQ(listing(s.html_dir), html_before);
    // Rendering again replaces the file, and keeps no descriptor open.
    size_t fds = open_fds();
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    EXPECT_EQ(listing(s.html_dir), html_before);
    EXPECT_EQ(open_fds(), fds);
}

TEST(RenderHtml, StylesheetCannotWriteFilesAndReportCannotPullInFiles)
{
    scratch s;
    std::string evil = s.root.dir + "/written-by-stylesheet";
    // xsl:document (XSLT 1.1) and exsl:document write a second output file unless the
    // transformation forbids it.
    struct Case {
        const char *name;
        std::string xslt;
    };
    const Case cases[] = {
        {"xsl:document", "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                         "<xsl:template match=\"/\"><xsl:document href=\"" + evil +
                             "\"><x/></xsl:document><html/></xsl:template></xsl:stylesheet>"},
        {"exsl:document", "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                          "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">"
                          "<xsl:template match=\"/\"><exsl:document href=\"" + evil +
                              "\"><x/></exsl:document><html/></xsl:template></xsl:stylesheet>"},
    };
    std::string xml = s.xml_dir + "/r.xml";
    dax_test::write_file(xml, "<AuditReport/>");
    std::string html = s.html_dir + "/r.html";
    log_capture log(s.root.dir + "/log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string xslt = s.xml_dir + "/evil.xslt";
        dax_test::write_file(xslt, c.xslt);
        EXPECT_EQ(generate_report_html(xslt.c_str(), xml.c_str(), html.c_str()), -1);
        EXPECT_FALSE(dax_test::exists(evil));
        EXPECT_FALSE(dax_test::exists(html));
    }

    // An external entity in a report is neither loaded nor expanded.
    std::string secret = s.root.dir + "/secret";
    dax_test::write_file(secret, "TOP-SECRET-CONTENT");
    dax_test::write_file(xml, "<?xml version=\"1.0\"?><!DOCTYPE AuditReport [<!ENTITY x SYSTEM \"file://" + secret +
                                  "\">]><AuditReport><General><Vendor>&x;</Vendor></General></AuditReport>");
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    EXPECT_EQ(dax_test::read_file(html).find("TOP-SECRET-CONTENT"), std::string::npos);
}

TEST(RenderHtml, LargeReportKeepsEveryFile)
{
    scratch s;
    html_doc page(render_page(s, "big.xml", file_report(5000)));
    EXPECT_EQ(page.select("//section[@data-section='FileInfo']//table[@class='grid']/tbody/tr").size(), 5000u);
    EXPECT_EQ(page.select("//section[@data-section='FileInfo']//table[@class='grid']/thead/tr/th"),
              (std::vector<std::string>{"Name", "Hash", "Result", "Path"}));
    EXPECT_EQ(page.select("//section[@data-section='FileInfo']//table[@class='grid']/tbody/tr[5000]/td[1]"),
              std::vector<std::string>{"file04999.dat"});
    EXPECT_EQ(page.select("//div[@class='banner incomplete']").size(), 0u);
}

namespace {

// A report with a run of n records, or n lines, in every shape that a page rendered in parts
// treats apart: records that add, lack or differ in name and text; special leaves that are
// sections; records mixed with fields (never left out of the tree); a group's own text; fields
// in lines; bad sectors; markup and non-ASCII text in values.
std::string shaped_report(int n)
{
    // (with a note beside the root, as the daemon writes when it asks for a time-stamp)
    std::string s = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                    (n > 100 ? "<?daxaudit-time-stamp tsa=\"https://tsa.example/stamp\"?>\n" : "") +
                    "<AuditReport><General><Vendor>Norvalis</Vendor>"
                    "<Product>RVQ</Product><Date>Dec 16, 2026</Date><Time>09:14:02 (CET +0100)</Time></General>";
    auto run = [&](const char *open, const char *close, auto row) {
        s += open;
        for (int i = 0; i < n; i++) s += row(i);
        s += close;
    };
    auto num = [](long i) { return std::to_string(i); };
    // Groups the summary reads, long enough to be pruned in the outline of a large report: what
    // it shows (the last of a name, the first with text, the source, failures, verdicts) also
    // stands late in them.
    run("<Operation><Method> </Method>", "<Method>Copy</Method><Duration>01:02:05</Duration></Operation>",
        [&](int i) { return "<ReadErrors>" + num(i) + "</ReadErrors>" + (i % 3 ? "" : "<OnReadError>skip " + num(i) + "</OnReadError>"); });
    run("<CaseInfo><CaseNumber> </CaseNumber>", "<CaseNumber>2026-0142</CaseNumber><Agency>County</Agency></CaseInfo>",
        [&](int i) { return "<Examiner>J. Marsh</Examiner><Note>step " + num(i) + "</Note>"; });
    run("<WipeInfo>", "</WipeInfo>", [&](int i) {
        return "<Pass Bay=\"D1\" Pass=\"" + num(i) + "\" Result=\"" + (i % 11 == 10 || i > n - 9 ? " failed " : "Verified") +
               "\"" + (i % 2 ? " WriteErrors=\"" + num(i) + "\"" : "") + "/>";
    });
    run("<DriveUnlock>", "</DriveUnlock>", [&](int i) {
        return "<Drive Bay=\"S1\" Result=\"" + std::string(i == n - 1 ? "Refused" : "Unlocked") + "\"/>";
    });
    run("<ResizeInfo>", "</ResizeInfo>", [&](int i) {
        return "<Drive Bay=\"D1\"" + (i % 50 == 49 ? std::string(" Result=\"Error\"") : " Result=\"Completed\"") + "/>";
    });
    const int source = n > 100 ? n * 2 / 3 : 0;
    run("<DriveInfo>", "</DriveInfo>", [&](int i) {
        std::string r = "<Drive Role=\"" + std::string(i != source ? "Destination" : "Source") + "\" Bay=\"D" + num(i % 4) + "\"";
        if (i != 3) r += " Model=\"WDC &lt;WD20&gt; &amp; \u00dcn\u00efcode \u6587\u4ef6\"";
        r += " Capacity=\"" + num(2000398934 + i) + "016\" Sectors=\"" + num(3907029168 - i) + "\"";
        if (i == n - 2) r += " Firmware=\"80.00A80\"";
        return r + (i == 5 ? ">  replaced  </Drive>" : "/>");
    });
    run("<VerifyInfo>", "</VerifyInfo>", [&](int i) {
        return "<Drive Bay=\"D" + num(i == n - 2 ? 9 : i % 3) + "\" Result=\"" + (i % 7 ? "Match" : "Mismatch") +
               "\" Image=\"img.E01\"/>";
    });
    run("<PartitionInfo>", "</PartitionInfo>", [&](int i) {
        return std::string(i == n / 2 ? "<Volume" : "<Partition") + " Index=\"" + num(i) + "\" Start=\"" + num(i * 2048) + "\"/>";
    });
    run("<SegmentInfo><Destination UID=\"u1\" Path=\"/mnt/dest1/case\">",
        "</Destination><Destination UID=\"u2\" Path=\"/mnt/dest2\"/><Destination Path=\"/mnt/dest3\">"
        "<Segment Name=\"a.E01\" Size=\"100\"/><Segment Name=\"a.E02\" Size=\"200\"/></Destination></SegmentInfo>",
        [&](int i) { return "<Segment Name=\"case.E" + num(i) + "\" Size=\"34359738368\" StartSector=\"" + num(i * 65536) + "\"/>"; });
    run("<FileInfo><Destination Name=\"dst1\" Path=\"/mnt/f\">", "</Destination></FileInfo>", [&](int i) {
        return "<File Name=\"/evidence/a&amp;b/&quot;q&quot; " + num(i) + ".dat\" Hash=\"" + std::string(32, 'a' + i % 6) +
               "\"" + (i % 4 ? " Result=\"Verified\"" : i % 8 ? "" : " Result=\"Skipped\"") + "/>";
    });
    run("<AccessErrors>", "</AccessErrors>", [&](int i) { return "<File Name=\"/a" + num(i) + "\"/>"; });
    run("<Push Name=\"p\"><Case Name=\"c\">", "</Case></Push>", [&](int i) {
        return "<CaseSegment Name=\"s" + num(i) + "\"" +
               (i % 5 ? " PushResult=\"Pushed\"" : i % 2 ? "" : " PushResult=\"Failed\"") + "/>";
    });
    // Bad-sector lines outside a bay table, naming their bays now and then, with runs "a-b".
    run("<ErrorInfo>", "</ErrorInfo>", [&](int i) {
        return (i % 4 == 0 ? "<Bay>S" + num(i % 3) + "</Bay>" : std::string()) + "<BadSects>" + num(i) + "-" +
               num(i + i % 5) + ", x" + num(i) + " " + num(i + 9) + "</BadSects>";
    });
    run("<Custom>", "</Custom>", [&](int i) {
        return "<Item K=\"" + num(i) + "\"/>" + (i % 10 == 0 ? "<Note>every tenth</Note>" : "");
    });
    // Wide records, some cut short (their attributes the first columns in order), one not.
    run("<Probe>", "</Probe>", [&](int i) {
        std::string r = "<Reading";
        for (int k = 0; k < 14 - i % 5; k++) r += " K" + num(k) + "=\"" + num(i * 100 + k) + "\"";
        if (i == n / 3) r += " Serial=\"late\"";
        return r + "/>";
    });
    run("<Probe>", "</Probe>", [&](int i) {
        std::string r = "<Reading";
        for (int k = 0; k < 14 - i % 5; k++) r += " K" + num(k) + "=\"" + num(k * 7 + i) + "\"";
        return r + "/>";
    });
    run("<Notes>Free text of the group <Line A=\"x\"/>", "</Notes>", [&](int i) { return "<Line A=\"" + num(i) + "\"/>"; });
    run("<Hash>", "</Hash>", [&](int i) {
        return "<Bay>S1</Bay><Block>" + num(i) + "</Block><MD5>" + std::string(32, 'c') + "</MD5>";
    });
    run("<ErrorInfo><Drive Bay=\"S1\" NumBadSects=\"7\">", "</Drive></ErrorInfo>",
        [&](int i) {
            return "<BadSects>" + num(i * 8) + ", " + num(i * 8 + 1) + (i % 3 ? "" : "; " + num(i * 8 + 5)) +
                   "</BadSects>";
        });
    // A bay whose runs go on from line to line (and so across batches), broken now and then by a
    // gap, a token that is no number or a range; empty lines in between hold no LBA.
    long lba = 5000;
    run("<ErrorInfo><Drive Bay=\"S2\" NumBadSects=\"9\">", "</Drive></ErrorInfo>", [&](int i) {
        if (i % 9 == 4) return std::string("<BadSects></BadSects>");
        if (i % 6 == 0) lba += 2;
        std::string line;
        for (int j = 0; j <= i % 3; j++) line += (j ? ", " : "") + num(lba++);
        if (i % 10 == 7) line += ", 7-9";
        if (i % 13 == 11) line += "; x";
        return "<BadSects>" + line + "</BadSects>";
    });
    return s + "</AuditReport>\n";
}

} // namespace

// A large report's page is made in parts (the summary's groups, then each group, long runs of
// records in batches); it is the page made from the whole tree, byte for byte.
TEST(RenderHtml, PageInPartsIsThePageOfTheWholeTree)
{
    scratch s;
    std::vector<std::string> reports;
    for (const char *name : {"demo.xml", "all_groups.xml", "scripts.xml", "escapes_unicode.xml", "full_task.xml",
                             "incomplete.xml", "wipe.xml", "bad_sectors.xml"})
        reports.push_back(fixture(name));
    for (int n : {21, 22, 60, 150, 700}) {
        reports.push_back(s.xml_dir + "/Shaped" + std::to_string(n) + ".xml");
        dax_test::write_file(reports.back(), shaped_report(n));
    }
    render::html_limits whole;
    whole.parts_from_bytes = off_t(1) << 60;
    for (const std::string &xml : reports)
        for (size_t batch : {1, 7, 2000}) {
            SCOPED_TRACE(xml + ", batches of " + std::to_string(batch));
            render::html_limits parts{0, 0, batch};
            std::string a = s.html_dir + "/whole.html", b = s.html_dir + "/parts.html";
            ASSERT_EQ(render::report_html(stylesheet().c_str(), xml.c_str(), a.c_str(), whole), 0);
            ASSERT_EQ(render::report_html(stylesheet().c_str(), xml.c_str(), b.c_str(), parts), 0);
            std::string page = dax_test::read_file(a);
            ASSERT_EQ(page, dax_test::read_file(b));
            if (xml.find("Shaped60") != std::string::npos) {
                EXPECT_NE(page.find("<td dir=\"ltr\">/evidence/a&amp;b/\"q\" 59.dat</td>"), std::string::npos);
                // What the summary counts in groups the outline does not hold.
                html_doc doc(b);
                for (auto [label, value] : {std::pair{"Files that could not be read", "Errors: 60 files"},
                                            {"Files not verified", "Failed: 15 of 60 files: Skipped 8, no result 7"},
                                            {"Pushes that failed", "Failed: 12 of 60 pushed segments: Failed 6, no result 6"}}) {
                    std::string row = std::string("//table[@data-section='outcomes']//tr[th='") + label + "']/td";
                    EXPECT_EQ(words(one(doc, row.c_str())), value);
                }
                EXPECT_EQ(words(doc.select("//table[@data-section='outcomes']//tr[th='Bad sectors: bay S1']/td")[0]),
                          "Errors: 7 bad sectors in 80 runs (140 listed); on read error: skip 57");
            }
            if (xml.find("Shaped700") != std::string::npos) {
                // The outline holds only the first and the telling children of these groups: the
                // summary still counts all of them and finds what stands late.
                html_doc doc(b);
                for (auto [label, value] :
                     {std::pair{"Wipe passes that failed", "Failed: 70 of 700 passes: bay D1 pass 10 failed , bay D1 pass 21"},
                      {"Verifications that did not match", "Failed: 100 of 700 checks: bay D0 Mismatch, bay D1 Mismatch"},
                      {"Other steps that failed", "Failed: 15 of 1400 steps: Drive unlock bay S1 Refused, Drive resize"},
                      {"Read errors", "Errors: 699 read errors; on read error: skip 699"},
                      {"Source drive: bay", "D2"},
                      {"More drives", "693 more: see Drives"},
                      {"More hashes", "694 more: see Acquisition hashes"},
                      {"Verification: bay D0", "Mismatch (34 checks)"},
                      {"Verification: bay D9", "Match · img.E01"},
                      {"Destination 1", "/mnt/dest1/case: case.E0 to case.E699 (700 segments)"}}) {
                    SCOPED_TRACE(label);
                    std::string row = std::string("//section[@class='summary']//tr[th='") + label + "']/td";
                    std::vector<std::string> cells = doc.select(row.c_str());
                    ASSERT_FALSE(cells.empty());
                    EXPECT_EQ(words(cells[0]).substr(0, strlen(value)), value);
                }
                EXPECT_NE(page.find(" of case 2026-0142"), std::string::npos);
                EXPECT_NE(page.find("requested from the time-stamping authority at <code dir=\"ltr\">https://tsa.example/stamp"),
                          std::string::npos);
            }
        }
}

// Consecutive LBAs make one run in the grid and in the summary's count whether they stand in one
// line or go on into the next ones; the page in parts, its lines in batches of one or two, is the
// same.
TEST(RenderHtml, BadSectorRunsGoOnAcrossLines)
{
    struct Case {
        const char *name;
        std::vector<const char *> lines;
        std::vector<const char *> cells;
        const char *outcome;
    };
    static const Case cases[] = {
        {"a line goes on", {"100, 101, 102, 103, 104, 105", "106, 107"}, {"100–107"}, "8 bad sectors in 1 run"},
        {"through whole lines", {"7", "8", "9, 10", "11"}, {"7–11"}, "5 bad sectors in 1 run"},
        {"past an empty line", {"100, 101", "", "102", "104"}, {"100–102", "104"}, "4 bad sectors in 2 runs"},
        {"a gap between lines", {"1, 2", "4, 5"}, {"1–2", "4–5"}, "4 bad sectors in 2 runs"},
        {"the last run of a line", {"5, 7", "8", "9, 20"}, {"5", "7–9", "20"}, "5 bad sectors in 3 runs"},
        {"a line going down", {"9", "8"}, {"9", "8"}, "2 bad sectors in 2 runs"},
        {"no number between", {"10, x", "11"}, {"10", "x", "11"}, "3 bad sectors in 3 runs"},
        {"a range stands alone", {"3-5", "6", "7"}, {"3-5", "6–7"}, "5 bad sectors in 2 runs"},
        {"past a full row", {"1, 3, 5, 7, 9, 11, 13, 15", "16", "17, 30"}, {"1", "3", "5", "7", "9", "11", "13", "15–17", "30"},
         "11 bad sectors in 9 runs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string xml = "<AuditReport><Operation><Duration>00:01:00</Duration></Operation><ErrorInfo><Drive Bay=\"S1\">";
        for (const char *l : c.lines) xml += std::string("<BadSects>") + l + "</BadSects>";
        xml += "</Drive></ErrorInfo></AuditReport>\n";
        std::string path = s.xml_dir + "/runs.xml", whole = s.html_dir + "/whole.html";
        dax_test::write_file(path, xml);
        render::html_limits all;
        all.parts_from_bytes = off_t(1) << 60;
        ASSERT_EQ(render::report_html(stylesheet().c_str(), path.c_str(), whole.c_str(), all), 0);
        html_doc page(whole);
        std::vector<std::string> cells = page.select("//table[@class='grid lbas']/tbody/tr/td");
        while (!cells.empty() && cells.back().empty()) cells.pop_back();
        EXPECT_EQ(cells, std::vector<std::string>(c.cells.begin(), c.cells.end()));
        EXPECT_EQ(words(one(page, "//table[@data-section='outcomes']//tr[th='Bad sectors: bay S1']/td")),
                  std::string("Errors: ") + c.outcome);
        for (size_t batch : {1, 2}) {
            render::html_limits parts{0, 0, batch};
            std::string in_parts = s.html_dir + "/parts.html";
            ASSERT_EQ(render::report_html(stylesheet().c_str(), path.c_str(), in_parts.c_str(), parts), 0);
            EXPECT_EQ(dax_test::read_file(in_parts), dax_test::read_file(whole)) << "batches of " << batch;
        }
    }
}

// A failing drive's bad sectors: lines of ten sectors each, no two consecutive.
std::string bad_sector_report(int lines)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport><General><Vendor>Norvalis</Vendor>"
                    "</General><Operation><Method>Copy</Method><Duration>00:41:07</Duration></Operation>"
                    "<ErrorInfo><Drive Bay=\"S1\" ErrorType=\"Read\">";
    for (long i = 0; i < lines; i++) {
        s += "<BadSects>";
        for (long j = 0; j < 10; j++) s += (j ? ", " : "") + std::to_string(i * 1000 + j * 3);
        s += "</BadSects>";
    }
    return s + "</Drive></ErrorInfo></AuditReport>\n";
}

// Drives, a group the summary reads, and hashes written as fields in lines, a line a drive.
std::string drives_and_hashes_report(int n)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport><General><Vendor>Norvalis</Vendor>"
                    "</General><Operation><Method>Copy</Method><Duration>00:41:07</Duration></Operation><DriveInfo>";
    for (int i = 0; i < n; i++)
        s += "<Drive Role=\"" + std::string(i == n / 2 ? "Source" : "Destination") + "\" Bay=\"D" +
             std::to_string(i % 4) + "\" SerialNo=\"SN" + std::to_string(i) + "\"/>";
    s += "</DriveInfo><Hash>";
    for (int i = 0; i < n; i++)
        s += "<Bay>S1</Bay><Block>" + std::to_string(i) + "</Block><MD5>" + std::string(32, 'a' + i % 6) + "</MD5>";
    return s + "</Hash></AuditReport>\n";
}

// 200,000 files, a million bad sectors, and 200,000 drives and hash lines, each rendered with
// the address space capped at 256 MB: every row is on the page.
TEST(RenderHtml, LargeReportRendersInBoundedMemory)
{
    constexpr int FILES = 200000, LINES = 100000, DRIVES = 200000;
    char row[160];
    struct Case {
        const char *name;
        std::string xml;
        const char *row_start; // how each row of the large table begins
        size_t rows;
        std::vector<std::string> present;
    } cases[] = {
        {"Files-4", file_report(FILES), "<tr><td dir=\"ltr\">file", FILES, {}},
        {"Bad-5", bad_sector_report(LINES), "<tr><td>", LINES * 10 / 8, {}},
        {"Drives-6", drives_and_hashes_report(DRIVES), "<tr><td>Destination</td>", DRIVES - 1,
         {"<td dir=\"ltr\">SN0</td>", "<td>Source</td><td dir=\"ltr\">D0</td><td dir=\"ltr\">SN100000</td>",
          "<td dir=\"ltr\">SN199999</td></tr></tbody>", "199,993 more: see", "Source drive: bay",
          "<tr><td dir=\"ltr\">S1</td><td>0</td>", "<tr><td dir=\"ltr\">S1</td><td>199999</td>",
          "199,994 more: see"}},
    };
    for (int i : {0, FILES / 2, FILES - 1}) {
        snprintf(row, sizeof row, "<tr><td dir=\"ltr\">file%05d.dat</td><td><code class=\"hash\" dir=\"ltr\">%08x%08x%08x%08x</code></td>", i, i * 2654435761u,
                 i ^ 0x5bd1e995, i * 40503u, i + 1);
        cases[0].present.push_back(row);
    }
    cases[1].present = {"<tr><td>0</td><td>3</td><td>6</td>", "<td>50000000</td><td>50000003</td>",
                        "<td>99999024</td><td>99999027</td></tr></tbody>"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string xml = s.xml_dir + "/" + c.name + ".xml", html = s.html_dir + "/" + c.name + ".html";
        dax_test::write_file(xml, c.xml);
        ASSERT_EQ(run_in_address_space(
                      256, [&] { return generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()); }),
                  "ok");
        std::string page = dax_test::read_file(html);
        size_t rows = 0;
        for (size_t at = page.find(c.row_start); at != std::string::npos; at = page.find(c.row_start, at + 1))
            rows++;
        EXPECT_GE(rows, c.rows);
        EXPECT_LE(rows, c.rows + 20); // the page's other tables
        for (const std::string &want : c.present) EXPECT_NE(page.find(want), std::string::npos) << want;
        EXPECT_NE(page.find("</html>"), std::string::npos);
    }
}


// The renderers' helper threads each reserve a stack and a malloc arena: under an address-space
// limit only as many start as leave the renderings the room they need, and none where the limit
// leaves less; without a limit every one asked for.
TEST(RenderThreads, HelperThreadsFitTheAddressSpaceLimit) {
    constexpr size_t MiB = size_t{1} << 20, per_thread = 72 * MiB, keep = 160 * MiB;
    struct Case {
        const char *what;
        size_t extra; // limit above what is in use and kept, or SIZE_MAX for no limit
        size_t expect;
    };
    static const Case cases[] = {
        {"no limit", SIZE_MAX, 3},
        {"room for two threads", 2 * per_thread + per_thread / 2, 2},
        {"room for less than one", per_thread / 2, 0},
        {"nothing beyond what is kept", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.extra != SIZE_MAX) {
                unsigned long pages = 0;
                FILE *f = fopen("/proc/self/statm", "re");
                if (!f || fscanf(f, "%lu", &pages) != 1) _exit(90);
                fclose(f);
                size_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + keep + c.extra;
                struct rlimit lim = {limit, RLIM_INFINITY};
                if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(91);
            }
            _exit(static_cast<int>(render::threads_within_limit(3, keep)));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<size_t>(WEXITSTATUS(status)), c.expect);
    }
}
