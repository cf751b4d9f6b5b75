// generate_report_pdf: valid PDFs (qpdf), the title and page count (pdfinfo), every value of
// the report in the text (pdftotext), table headers repeated on every page, footers, rows split
// across pages, hostile HTML that must neither crash nor hang, and no file but the PDF written.
#include "render_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace render_test;

// Fontconfig keeps the patterns that pango's font lookups make in caches it never frees; the
// leak checker is told to look past allocations made inside fontconfig, and nothing else.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

struct pdf_facts {
    int status = -1;
    std::string title;
    int pages = 0;
};

pdf_facts pdfinfo(const std::string &pdf)
{
    pdf_facts f;
    dax_test::run_result r = dax_test::run({"/usr/bin/pdfinfo", pdf});
    f.status = r.status;
    std::string::size_type at = 0;
    while (at < r.out.size()) {
        std::string::size_type nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                            ? line.size()
                                            : line.find_first_not_of(' ', colon + 1));
        if (line.compare(0, colon, "Title") == 0) f.title = value;
        if (line.compare(0, colon, "Pages") == 0) f.pages = atoi(value.c_str());
    }
    return f;
}

// The text in content-stream order: each table cell comes out whole, however it wrapped.
std::string pdftext(const std::string &pdf)
{
    return dax_test::run({"/usr/bin/pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"}).out;
}

std::vector<std::string> pages_of(const std::string &text)
{
    std::vector<std::string> pages;
    std::string::size_type at = 0;
    for (;;) {
        std::string::size_type ff = text.find('\f', at);
        if (ff == std::string::npos) break;
        pages.push_back(text.substr(at, ff - at));
        at = ff + 1;
    }
    return pages;
}

void expect_valid_pdf(const std::string &pdf)
{
    dax_test::run_result q = dax_test::run({"/usr/bin/qpdf", "--check", pdf});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
}

std::string html_title(const std::string &html)
{
    xmlDoc *doc = htmlReadFile(html.c_str(), nullptr, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    std::string title;
    for (xmlNode *n = doc ? xmlDocGetRootElement(doc)->children : nullptr; n; n = n->next)
        for (xmlNode *c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "title")) {
                xmlChar *t = xmlNodeGetContent(c);
                title = reinterpret_cast<const char *>(t);
                xmlFree(t);
            }
    xmlFreeDoc(doc);
    return title;
}

// Report XML -> HTML -> PDF in a scratch directory; returns the PDF path.
std::string render_report(const scratch &s, const std::string &xml, const std::string &name)
{
    std::string html = s.html_dir + "/" + name + ".html", pdf = s.pdf_dir + "/" + name + ".pdf";
    EXPECT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    EXPECT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    return pdf;
}

std::string render_html(const scratch &s, const std::string &html_content, int expect = 0)
{
    std::string html = s.html_dir + "/page.html", pdf = s.pdf_dir + "/page.pdf";
    dax_test::write_file(html, html_content);
    EXPECT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), expect);
    return pdf;
}

} // namespace

TEST(RenderPdf, FixturesShowEveryValue)
{
    struct Case {
        const char *fixture;
        int min_pages, max_pages;
    };
    static const Case cases[] = {
        {"full_task.xml", 2, 6},
        {"escapes_unicode.xml", 1, 2},
        {"partial.xml", 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch s;
        std::string pdf = render_report(s, fixture(c.fixture), "report");
        expect_valid_pdf(pdf);
        pdf_facts info = pdfinfo(pdf);
        EXPECT_EQ(info.title, html_title(s.html_dir + "/report.html"));
        EXPECT_NE(info.title.find("Audit report"), std::string::npos);
        EXPECT_GE(info.pages, c.min_pages);
        EXPECT_LE(info.pages, c.max_pages);
        std::string text = squash(pdftext(pdf));
        // A count may be printed with thousands separators ("2,000,398,934,016"); a list of
        // bad sectors is printed in columns, runs as "a–b" (the HTML tests check those cells).
        for (const std::string &v : report_values(fixture(c.fixture))) {
            if (v.find(',') != std::string::npos && v.find_first_not_of("0123456789,") == std::string::npos) continue;
            std::string grouped;
            if (v.size() <= 15 && v.find_first_not_of("0123456789") == std::string::npos)
                for (size_t i = 0; i < v.size(); i++) {
                    if (i && (v.size() - i) % 3 == 0) grouped.push_back(',');
                    grouped.push_back(v[i]);
                }
            EXPECT_TRUE(text.find(squash(v)) != std::string::npos ||
                        (!grouped.empty() && text.find(grouped) != std::string::npos))
                << v;
        }
        EXPECT_NE(text.find("Page1of" + std::to_string(info.pages)), std::string::npos);
    }
}

TEST(RenderPdf, LongTableRepeatsItsHeaderOnEveryPage)
{
    scratch s;
    std::string xml = s.xml_dir + "/Files-3.xml";
    dax_test::write_file(xml, file_report(5000));
    std::string pdf = render_report(s, xml, "Files-3");
    expect_valid_pdf(pdf);
    pdf_facts info = pdfinfo(pdf);
    EXPECT_GE(info.pages, 60);
    EXPECT_LE(info.pages, 200);
    std::string text = pdftext(pdf);
    std::vector<std::string> pages = pages_of(text);
    ASSERT_EQ(static_cast<int>(pages.size()), info.pages);
    bool in_table = false;
    for (size_t i = 0; i < pages.size(); i++) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        std::string page = squash(pages[i]);
        in_table = (in_table || page.find("file00000.dat") != std::string::npos) && page.find(".dat") != std::string::npos;
        if (in_table) {
            EXPECT_NE(page.find("NameHashResultPath"), std::string::npos);
            // Rows are kept whole: each row's name and path (both "fileNNNNN.dat") stand on
            // the same page as its result.
            auto count = [&](const std::string &needle) {
                size_t n = 0;
                for (std::string::size_type at = pages[i].find(needle); at != std::string::npos;
                     at = pages[i].find(needle, at + 1))
                    n++;
                return n;
            };
            EXPECT_EQ(count("file0") + count("file1") + count("file2") + count("file3") + count("file4"),
                      2 * count(" OK "));
        }
        EXPECT_NE(page.find("Page" + std::to_string(i + 1) + "of" + std::to_string(info.pages)), std::string::npos);
        EXPECT_NE(page.find("Files-3"), std::string::npos);
    }
    std::string all = squash(text);
    for (const std::string &v : report_values(xml)) {
        if (all.find(squash(v)) == std::string::npos) {
            ADD_FAILURE() << "missing " << v;
            break;
        }
    }
}

TEST(RenderPdf, InlineStylesListsAndEmbeddedFonts)
{
    scratch s;
    std::string pdf = render_html(s, "<html><head><title>Styles</title></head><body><h1>Heading one</h1>"
                                     "<p>plain <b>bold words</b> and <i>italic words</i> and <code>mono</code></p>"
                                     "<ul><li>first item<ul><li>nested item</li></ul></li><li>second item</li></ul>"
                                     "<ol><li>numbered</li><li>again</li></ol><pre>pre  formatted\n  line</pre>"
                                     "<hr><p>after the rule</p></body></html>");
    expect_valid_pdf(pdf);
    EXPECT_EQ(pdfinfo(pdf).title, "Styles");
    std::string text = pdftext(pdf);
    for (const char *v : {"Heading one", "plain bold words and italic words and mono", "\xE2\x80\xA2 first item",
                          "\xE2\x80\xA2 nested item", "1. numbered", "2. again", "pre formatted\nline", "after the rule"})
        EXPECT_NE(text.find(v), std::string::npos) << v << "\n" << text;
    std::string fonts = dax_test::run({"/usr/bin/pdffonts", pdf}).out;
    for (const char *f : {"DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSansMono"})
        EXPECT_NE(fonts.find(f), std::string::npos) << f << "\n" << fonts;
    EXPECT_EQ(fonts.find(" no "), std::string::npos) << "every font embedded:\n" << fonts;
}

TEST(RenderPdf, RowTallerThanAPageIsSplitBetweenLines)
{
    scratch s;
    std::string cell;
    for (int i = 0; i < 400; i++) cell += "line-" + std::to_string(1000 + i) + "<br>";
    std::string pdf = render_html(s, "<html><body><table><thead><tr><th>Head</th><th>Other</th></tr></thead><tbody>"
                                     "<tr><td>" + cell + "</td><td>short</td></tr><tr><td>after</td><td>x</td></tr>"
                                     "</tbody></table></body></html>");
    expect_valid_pdf(pdf);
    pdf_facts info = pdfinfo(pdf);
    EXPECT_GE(info.pages, 3);
    EXPECT_LE(info.pages, 6);
    std::string text = pdftext(pdf);
    for (int i = 0; i < 400; i++) EXPECT_NE(text.find("line-" + std::to_string(1000 + i)), std::string::npos) << i;
    std::vector<std::string> pages = pages_of(text);
    for (size_t i = 0; i < pages.size(); i++) EXPECT_NE(pages[i].find("Head"), std::string::npos) << "page " << i + 1;
    EXPECT_NE(text.find("after"), std::string::npos);
}

TEST(RenderPdf, HostileHtmlNeitherCrashesNorHangs)
{
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        out.reserve(s.size() * static_cast<size_t>(n));
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    std::string columns = "<table><tr>";
    for (int i = 0; i < 500; i++) columns += "<td>c" + std::to_string(i) + "</td>";
    columns += "</tr></table>";
    struct Case {
        std::string name;
        std::string html;
    };
    const Case cases[] = {
        {"deep divs", repeat("<div>", 100000) + "deep text"},
        {"deep tables", repeat("<table><tr><td>", 3000) + "cell text"},
        {"deep lists", repeat("<ul><li>", 3000) + "item text"},
        {"deep inline", "<p>" + repeat("<b><i>", 50000) + "inline text</p>"},
        {"broken tags", "<table><tr><td>a<td>b</tr><p><b><i>x</table></b><li>loose<tr><td>c</html><body>y"},
        {"huge word cell", "<table><tr><td>" + std::string(2 << 20, 'A') + "</td></tr></table>"},
        {"huge paragraph", "<p>" + repeat("word ", 400000) + "</p>"},
        {"many columns", columns},
        {"huge heading", "<h1>" + repeat("x", 300000) + "</h1>"},
        {"binary", std::string("\x00\xff\xfe<\x01table>\x80\x81", 12) + repeat("\xc3(", 1000)},
        {"only head", "<html><head><title>" + repeat("t", 5000) + "</title></head></html>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string html = s.html_dir + "/page.html", pdf = s.pdf_dir + "/page.pdf";
        dax_test::write_file(html, c.html);
        int rc = generate_report_pdf(html.c_str(), pdf.c_str());
        EXPECT_TRUE(rc == 0 || rc == -1);
        if (rc == 0) {
            expect_valid_pdf(pdf);
        }
    }
}

TEST(RenderPdf, OversizedTextSaysWhatItLeftOut)
{
    scratch s;
    std::string pdf = render_html(s, "<table><tr><td>" + std::string(100000, 'Z') + "</td></tr></table>");
    std::string text = squash(pdftext(pdf));
    EXPECT_NE(text.find("morebytesnotshown"), std::string::npos);
    // What is kept is all there (a line cut at a page break may show twice).
    EXPECT_GE(std::count(text.begin(), text.end(), 'Z'), 65000);
    EXPECT_LT(std::count(text.begin(), text.end(), 'Z'), 100000);
}

TEST(RenderPdf, FailuresLeaveThePreviousFileAndAreLogged)
{
    struct Case {
        const char *name;
        bool write_html;
        const char *pdf; // relative to the scratch report directory
    };
    static const Case cases[] = {
        {"no html", false, "pdf/out.pdf"},
        {"no output directory", true, "missing/out.pdf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string html = s.html_dir + "/in.html";
        if (c.write_html) dax_test::write_file(html, "<p>text</p>");
        dax_test::write_file(s.pdf_dir + "/out.pdf", "previous rendering");
        std::set<std::string> before = listing(s.pdf_dir);
        log_capture log(s.root.dir + "/log");
        EXPECT_EQ(generate_report_pdf(html.c_str(), (s.xml_dir + "/" + c.pdf).c_str()), -1);
        EXPECT_EQ(listing(s.pdf_dir), before);
        EXPECT_EQ(dax_test::read_file(s.pdf_dir + "/out.pdf"), "previous rendering");
        EXPECT_NE(log.text().find(" generate_report_pdf: "), std::string::npos) << log.text();
    }
}

TEST(RenderPdf, WritesNothingButThePdfFile)
{
    scratch s;
    std::string html = s.html_dir + "/r.html";
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), fixture("full_task.xml").c_str(), html.c_str()), 0);
    std::set<std::string> html_before = listing(s.html_dir), pdf_before = listing(s.pdf_dir),
                          xml_before = listing(s.xml_dir);
    std::string pdf = s.pdf_dir + "/r.pdf";
    ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    pdf_before.insert("r.pdf");
    EXPECT_EQ(listing(s.pdf_dir), pdf_before);
    EXPECT_EQ(listing(s.html_dir), html_before);
    EXPECT_EQ(listing(s.xml_dir), xml_before);
    // A second rendering replaces the first, and keeps no descriptor open.
    size_t fds = open_fds();
    ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    EXPECT_EQ(listing(s.pdf_dir), pdf_before);
    EXPECT_EQ(open_fds(), fds);
    expect_valid_pdf(pdf);
}
