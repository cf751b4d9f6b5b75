// generate_report_pdf: valid PDFs (qpdf), metadata and page count (pdfinfo), every value of
// the page in the text (pdftotext) with no token split across lines, the outline (qpdf --json),
// footers and running section heads, table headers repeated on every page, wide tables on
// landscape pages or as records, every script as text, a 200,000-row page in bounded memory,
// hostile HTML that must neither crash nor hang, and no file but the PDF written.
#include "render_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

using namespace render_test;

// The renderer's sRGB profile (render_pdf.h, which needs cairo's and pango's headers).
namespace pdf {
std::string srgb_icc_profile();
}

// Fontconfig keeps the patterns that pango's font lookups make in caches it never frees; the
// leak checker is told to look past allocations made inside fontconfig, and nothing else.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

struct pdf_facts {
    int status = -1;
    std::string title;
    int pages = 0;
};

pdf_facts pdfinfo(const std::string &pdf) {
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
std::string pdftext(const std::string &pdf) {
    return dax_test::run({"/usr/bin/pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"}).out;
}

// The text laid out as on the page: one printed line per text line.
std::string pdflines(const std::string &pdf, int first = 0, int last = 0) {
    std::vector<std::string> argv = {"/usr/bin/pdftotext", "-layout", "-enc", "UTF-8"};
    if (first)
        argv.insert(argv.end(),
                    {"-f", std::to_string(first), "-l", std::to_string(last ? last : first)});
    argv.insert(argv.end(), {pdf, "-"});
    return dax_test::run(argv).out;
}

// Whitespace runs made one blank, ends trimmed.
std::string normal(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (isspace(c)) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool has_rtl(const std::string &s) {
    // Hebrew and Arabic blocks: pdftotext gives their words in visual order.
    for (size_t i = 0; i + 1 < s.size(); i++) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        if (a == 0xD6 || a == 0xD7 || a == 0xD8 || a == 0xD9 || a == 0xDA || a == 0xDB) return true;
    }
    return false;
}

// The text of every th and td of an HTML page, whitespace made single blanks.
std::vector<std::string> html_cells(const std::string &html) {
    std::vector<std::string> out;
    xmlDoc *doc = htmlReadFile(html.c_str(), "UTF-8",
                               HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    std::vector<xmlNode *> todo;
    if (doc && xmlDocGetRootElement(doc)) todo.push_back(xmlDocGetRootElement(doc));
    while (!todo.empty()) {
        xmlNode *n = todo.back();
        todo.pop_back();
        for (xmlNode *c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) todo.push_back(c);
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!xmlStrEqual(n->name, BAD_CAST "td") && !xmlStrEqual(n->name, BAD_CAST "th")) continue;
        xmlChar *t = xmlNodeGetContent(n);
        std::string v = normal(reinterpret_cast<const char *>(t ? t : BAD_CAST ""));
        xmlFree(t);
        if (!v.empty()) out.push_back(v);
    }
    xmlFreeDoc(doc);
    return out;
}

// Every token of every cell stands whole on one printed line, and every short value whole on
// one line; a token wider than a page (checked apart) and right-to-left text are left out.
void expect_cells_whole(const std::string &html, const std::string &pdf) {
    std::vector<std::string> lines;
    std::istringstream in(pdflines(pdf));
    for (std::string l; std::getline(in, l);)
        lines.push_back(normal(l));
    auto on_a_line = [&](const std::string &v) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(v) != std::string::npos; });
    };
    // A label the stylesheet marks as the task's own may wrap before its mark; the label does not.
    static const std::string task_mark = " (reported by the task)";
    for (std::string v : html_cells(html)) {
        if (has_rtl(v)) continue;
        if (v.size() > task_mark.size() &&
            v.compare(v.size() - task_mark.size(), std::string::npos, task_mark) == 0)
            v.resize(v.size() - task_mark.size());
        if (v.size() <= 60) {
            EXPECT_TRUE(on_a_line(v)) << "value not whole on one line: " << v;
        }
        std::istringstream words(v);
        for (std::string w; words >> w;)
            if (w.size() <= 90) {
                EXPECT_TRUE(on_a_line(w)) << "token split: " << w << " of " << v.substr(0, 200);
            }
    }
}

std::vector<std::string> pages_of(const std::string &text) {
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

void expect_valid_pdf(const std::string &pdf) {
    dax_test::run_result q = dax_test::run({"/usr/bin/qpdf", "--check", pdf});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
}

std::string html_title(const std::string &html) {
    xmlDoc *doc = htmlReadFile(html.c_str(), nullptr,
                               HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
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

std::string html_fixture(const std::string &name) {
    return dax_test::source_dir() + "/tests/fixtures/html/" + name;
}

// A page as the stylesheet writes it: one grid of n file rows after a summary.
std::string grid_page(long n) {
    std::string s =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Audit report Files-3</title>"
        "<meta name=\"report-name\" content=\"Files-3\"><meta name=\"report-md5\" content=\"\">"
        "</head><body><h1>Audit report Files-3</h1><section class=\"summary\"><h2 "
        "id=\"summary\">Summary"
        "</h2><table class=\"kv\"><tr><th>Operation</th><td>FileCopy</td></tr></table></section>"
        "<section class=\"group\"><h2 id=\"s1\">Files</h2><table "
        "class=\"grid\"><thead><tr><th>Name</th>"
        "<th>Hash</th><th>Result</th><th>Path</th></tr></thead><tbody>\n";
    char buf[512];
    for (long i = 0; i < n; i++) {
        snprintf(buf, sizeof buf,
                 "<tr><td>file%06ld.dat</td><td class=\"hex\">%08lx%08lx%08lx%08lx</td><td>OK</td>"
                 "<td class=\"w\">/Users/examiner/evidence/folder%03ld/file%06ld.dat</td></tr>\n",
                 i, (i * 2654435761u) & 0xffffffffu, i ^ 0x5bd1e995, (i * 40503u) & 0xffffffffu,
                 i + 1, i % 100, i);
        s += buf;
    }
    return s + "</tbody></table></section></body></html>\n";
}

// Report XML -> HTML -> PDF in a scratch directory; returns the PDF path.
std::string render_report(const scratch &s, const std::string &xml, const std::string &name) {
    std::string html = s.html_dir + "/" + name + ".html", pdf = s.pdf_dir + "/" + name + ".pdf";
    EXPECT_EQ(generate_report_html(stylesheet().c_str(), xml.c_str(), html.c_str()), 0);
    EXPECT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    return pdf;
}

std::string render_html(const scratch &s, const std::string &html_content, int expect = 0) {
    std::string html = s.html_dir + "/page.html", pdf = s.pdf_dir + "/page.pdf";
    dax_test::write_file(html, html_content);
    EXPECT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), expect);
    return pdf;
}

} // namespace

TEST(RenderPdf, FixturesShowEveryValue) {
    struct Case {
        const char *fixture;
        int min_pages, max_pages;
    };
    static const Case cases[] = {
        {"full_task.xml", 2, 6},
        {"escapes_unicode.xml", 1, 2},
        {"partial.xml", 1, 4}, // the summary stands alone on page 1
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
        for (const std::string &v : html_cells(s.html_dir + "/report.html"))
            EXPECT_NE(text.find(squash(v)), std::string::npos) << v;
        EXPECT_NE(text.find("Page1of" + std::to_string(info.pages)), std::string::npos);
        expect_cells_whole(s.html_dir + "/report.html", pdf);
    }
}

TEST(RenderPdf, LongTableRepeatsItsHeaderOnEveryPage) {
    scratch s;
    std::string html = s.html_dir + "/Files-3.html", pdf = s.pdf_dir + "/Files-3.pdf";
    dax_test::write_file(html, grid_page(5000));
    ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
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
        in_table = (in_table || page.find("file000000.dat") != std::string::npos) &&
                   page.find(".dat") != std::string::npos;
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
            EXPECT_EQ(count("file0") + count("file1") + count("file2") + count("file3") +
                          count("file4"),
                      2 * count(" OK "));
        }
        EXPECT_NE(page.find("Page" + std::to_string(i + 1) + "of" + std::to_string(info.pages)),
                  std::string::npos);
        EXPECT_NE(page.find("Files-3"), std::string::npos);
        if (i > 0) {
            EXPECT_NE(page.find("Files(continued)"), std::string::npos);
        }
    }
    std::string all = squash(text);
    for (const std::string &v : html_cells(html)) {
        if (all.find(squash(v)) == std::string::npos) {
            ADD_FAILURE() << "missing " << v;
            break;
        }
    }
}

TEST(RenderPdf, InlineStylesListsAndEmbeddedFonts) {
    scratch s;
    std::string pdf = render_html(
        s, "<html><head><title>Styles</title></head><body><h1>Heading one</h1>"
           "<p>plain <b>bold words</b> and <i>italic words</i> and <code>mono</code></p>"
           "<ul><li>first item<ul><li>nested item</li></ul></li><li>second item</li></ul>"
           "<ol><li>numbered</li><li>again</li></ol><pre>pre  formatted\n  line</pre>"
           "<hr><p>after the rule</p></body></html>");
    expect_valid_pdf(pdf);
    EXPECT_EQ(pdfinfo(pdf).title, "Styles");
    std::string text = pdftext(pdf);
    for (const char *v : {"Heading one", "plain bold words and italic words and mono",
                          "\xE2\x80\xA2 first item", "\xE2\x80\xA2 nested item", "1. numbered",
                          "2. again", "pre formatted\nline", "after the rule"})
        EXPECT_NE(text.find(v), std::string::npos) << v << "\n" << text;
    std::string fonts = dax_test::run({"/usr/bin/pdffonts", pdf}).out;
    for (const char *f : {"DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSansMono"})
        EXPECT_NE(fonts.find(f), std::string::npos) << f << "\n" << fonts;
    EXPECT_EQ(fonts.find(" no "), std::string::npos) << "every font embedded:\n" << fonts;
}

TEST(RenderPdf, RowTallerThanAPageIsSplitBetweenLines) {
    scratch s;
    std::string cell;
    for (int i = 0; i < 400; i++)
        cell += "line-" + std::to_string(1000 + i) + "<br>";
    std::string pdf = render_html(
        s, "<html><body><table><thead><tr><th>Head</th><th>Other</th></tr></thead><tbody>"
           "<tr><td>" +
               cell +
               "</td><td>short</td></tr><tr><td>after</td><td>x</td></tr>"
               "</tbody></table></body></html>");
    expect_valid_pdf(pdf);
    pdf_facts info = pdfinfo(pdf);
    // 400 lines of 9.5-point cell text: a little over six pages.
    EXPECT_GE(info.pages, 3);
    EXPECT_LE(info.pages, 8);
    std::string text = pdftext(pdf);
    // Every line once: on exactly one page.
    for (int i = 0; i < 400; i++) {
        std::string line = "line-" + std::to_string(1000 + i);
        size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << i;
        if (at != std::string::npos) {
            EXPECT_EQ(text.find(line, at + 1), std::string::npos) << i;
        }
    }
    std::vector<std::string> pages = pages_of(text);
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_NE(pages[i].find("Head"), std::string::npos) << "page " << i + 1;
    EXPECT_NE(text.find("after"), std::string::npos);
}

// Rows of styled text taller than a page, a body row and a header row amid the body: each
// split between its own lines, every line once, and none reaching into the bottom margin.
TEST(RenderPdf, StyledRowsSplitBetweenTheirOwnLines) {
    struct Case {
        const char *name, *open, *close;
    };
    const Case cases[] = {
        {"body row", "<tr><td>a</td><td>", "</td></tr>"},
        {"header row", "<tr><th>a</th><th>", "</th></tr>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string cell;
        for (int i = 0; i < 150; i++)
            cell += "<b>bold</b> row-" + std::to_string(1000 + i) + "<br>";
        std::string pdf = render_html(
            s, "<html><body><table class=\"grid\"><thead><tr><th>Key</th><th>Value</th></tr>"
               "</thead><tbody><tr><td>first</td><td>row</td></tr>" +
                   std::string(c.open) + cell + c.close +
                   "<tr><td>after</td><td>x</td></tr></tbody></table></body></html>");
        expect_valid_pdf(pdf);
        std::string text = pdftext(pdf);
        for (int i = 0; i < 150; i++) {
            std::string line = "row-" + std::to_string(1000 + i);
            size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << i;
            EXPECT_EQ(text.find(line, at + 1), std::string::npos) << i;
        }
        // Words above the footer (which stands 40 points from the bottom) end above the
        // 56-point bottom margin of the A4 page.
        std::istringstream words(dax_test::run({"/usr/bin/pdftotext", "-bbox", pdf, "-"}).out);
        for (std::string l; std::getline(words, l);) {
            size_t y0 = l.find("yMin=\""), y1 = l.find("yMax=\"");
            if (l.find("<word") == std::string::npos || y0 == std::string::npos ||
                y1 == std::string::npos)
                continue;
            double top = atof(l.c_str() + y0 + 6), bottom = atof(l.c_str() + y1 + 6);
            if (top < 841.89 - 40) {
                EXPECT_LE(bottom, 841.89 - 56 + 0.5) << l;
            }
        }
    }
}

TEST(RenderPdf, HostileHtmlNeitherCrashesNorHangs) {
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        out.reserve(s.size() * static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            out += s;
        return out;
    };
    std::string columns = "<table><tr>";
    for (int i = 0; i < 500; i++)
        columns += "<td>c" + std::to_string(i) + "</td>";
    columns += "</tr></table>";
    struct Case {
        std::string name;
        std::string html;
        std::string marker; // in the page's text (or, with only a head, its title)
    };
    const Case cases[] = {
        {"deep divs", repeat("<div>", 100000) + "deep text", "deep text"},
        {"deep tables", repeat("<table><tr><td>", 3000) + "cell text", "cell text"},
        {"deep lists", repeat("<ul><li>", 3000) + "item text", "item text"},
        {"deep inline", "<p>" + repeat("<b><i>", 50000) + "inline text</p>", "inline text"},
        {"broken tags",
         "<table><tr><td>a<td>b</tr><p><b><i>x</table></b><li>loose<tr><td>c</html><body>y",
         "loose"},
        {"huge word cell", "<table><tr><td>" + std::string(2 << 20, 'A') + "</td></tr></table>",
         "AAAAAAAAAA"},
        {"huge paragraph", "<p>" + repeat("word ", 400000) + "</p>", "word word word"},
        {"many columns", columns, "c499"},
        {"huge heading", "<h1>" + repeat("x", 300000) + "</h1>", "xxxxxxxxxx"},
        {"binary",
         std::string("\x00\xff\xfe<\x01table>\x80\x81", 12) + repeat("\xc3(", 1000) +
             "<p>binary text</p>",
         "binary text"},
        {"spans across columns and rows",
         "<table class=\"grid\"><tr><th colspan=\"999999999999\">cap</th></tr><tr><td "
         "colspan=\"-5\">a</td><td rowspan=\"40\" colspan=\"x\">b</td><td colspan=\"30\">"
         "c</td><td>d</td></tr><tr><td colspan=\"3\">" +
             columns + "</td></tr></table><p dir=\"rtl\"><bdi dir=\"ltr\">" +
             repeat("<bdi>", 3000) + "span text</p>",
         "span text"},
        {"only head", "<html><head><title>" + repeat("t", 5000) + "</title></head></html>",
         "tttttttttt"},
        {"hostile hooks",
         "<meta name=\"report-name\" content=\"" + repeat("n\n", 3000) + "\"><h2>" +
             repeat("h", 20000) + "</h2><table class=\"grid kv\"><thead><tr><th>" +
             repeat("<th>", 100) + "</tr></thead><tr><td class=\"num\">" + repeat("9", 90000) +
             "</td></tr></table>"
             "<div class=\"banner\">" +
             repeat("b ", 200000) + "</div>",
         "hhhhhhhhhh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string html = s.html_dir + "/page.html", pdf = s.pdf_dir + "/page.pdf";
        dax_test::write_file(html, c.html);
        ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
        expect_valid_pdf(pdf);
        std::string where = c.name == "only head" ? pdfinfo(pdf).title : pdftext(pdf);
        EXPECT_NE(where.find(c.marker), std::string::npos);
    }
}

TEST(RenderPdf, OversizedTextSaysWhatItLeftOut) {
    scratch s;
    std::string pdf =
        render_html(s, "<table><tr><td>" + std::string(100000, 'Z') + "</td></tr></table>");
    std::string text = squash(pdftext(pdf));
    EXPECT_NE(text.find("morebytesnotshown"), std::string::npos);
    // What is kept is all there (a line cut at a page break may show twice).
    EXPECT_GE(std::count(text.begin(), text.end(), 'Z'), 65000);
    EXPECT_LT(std::count(text.begin(), text.end(), 'Z'), 100000);
}

TEST(RenderPdf, FailuresLeaveThePreviousFileAndAreLogged) {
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

TEST(RenderPdf, WritesNothingButThePdfFile) {
    scratch s;
    std::string html = s.html_dir + "/r.html";
    ASSERT_EQ(
        generate_report_html(stylesheet().c_str(), fixture("full_task.xml").c_str(), html.c_str()),
        0);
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

TEST(RenderPdf, PageHooksBecomeMetadataOutlineFootersAndRunningHeads) {
    scratch s;
    std::string pdf = s.pdf_dir + "/case-0815.pdf", html = html_fixture("contract.html");
    ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    expect_valid_pdf(pdf);
    std::string info = dax_test::run({"/usr/bin/pdfinfo", pdf}).out;
    for (const char *v :
         {"Title:           Audit report case-0815",
          "Subject:         Forensic audit report of task 3", "Creator:         daxauditd 1.2.3"})
        EXPECT_NE(info.find(v), std::string::npos) << v << "\n" << info;
    int pages = pdfinfo(pdf).pages;
    ASSERT_GE(pages, 3);

    // The outline: every section (h2) and subsection (h3), and nothing of h1 or the contents.
    std::string outline =
        dax_test::run({"/usr/bin/qpdf", "--json", "--json-key=outlines", pdf}).out;
    for (const char *t :
         {"Summary", "Hashes", "Drives", "Destination 1", "Destination 2", "Files", "Signature"})
        EXPECT_NE(outline.find("\"title\": \"" + std::string(t) + "\""), std::string::npos)
            << t << "\n"
            << outline;
    EXPECT_EQ(outline.find("Audit report case-0815"), std::string::npos);

    std::vector<std::string> text = pages_of(pdflines(pdf));
    ASSERT_EQ(static_cast<int>(text.size()), pages);
    for (int i = 0; i < pages; i++) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_NE(text[i].find("case-0815 \xC2\xB7 Page " + std::to_string(i + 1) + " of " +
                               std::to_string(pages) +
                               " \xC2\xB7 MD5 9e107d9d372bb6826bd81d3542a419d6"),
                  std::string::npos)
            << text[i];
        EXPECT_EQ(text[i].find("Table of contents entry"), std::string::npos);
    }
    // The banner first, then the title and the whole summary on page 1.
    std::string first = normal(text[0]);
    size_t banner = first.find("INCOMPLETE: the end of this task was not recorded");
    EXPECT_EQ(banner, 0u) << first;
    EXPECT_LT(banner, first.find("Audit report case-0815"));
    for (const char *v :
         {"Case number", "S3TVNX0K612345", "2.00 TB (2,000,398,934,016 bytes)", "Unique ID"})
        EXPECT_NE(first.find(v), std::string::npos) << v;
    // A section that goes on to the next page says so at its top.
    size_t continued = 0;
    for (int i = 1; i < pages; i++) {
        std::string top =
            normal(text[i].substr(0, text[i].find('\n', text[i].find_first_not_of(" \n"))));
        continued += top.size() > 12 && top.compare(top.size() - 11, 11, "(continued)") == 0;
    }
    EXPECT_GE(continued, 1u);
}

TEST(RenderPdf, ValuesAndTokensStandWholeOnOneLine) {
    // The HTML fixture and the reports through the stylesheet.
    {
        scratch s;
        std::string pdf = s.pdf_dir + "/c.pdf", html = html_fixture("contract.html");
        ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
        expect_cells_whole(html, pdf);
        // A path wider than any page breaks only after / - _ or ., and loses nothing.
        std::string lines = pdflines(pdf);
        std::string pieces;
        std::istringstream in(lines);
        for (std::string l; std::getline(in, l);) {
            size_t at = l.find("case-2026_0815.part");
            if (at == std::string::npos) continue;
            std::string piece =
                normal(l.substr(l.rfind(' ', at) == std::string::npos ? 0 : l.rfind(' ', at) + 1));
            piece = piece.substr(0, piece.find(' '));
            if (piece.find(".part219") == std::string::npos) {
                EXPECT_NE(std::string("/-_.").find(piece.back()), std::string::npos) << piece;
            }
            pieces += piece;
        }
        EXPECT_NE(pieces.find("/evidence/case-2026_0815.part000/"), std::string::npos);
        std::string path = "/evidence";
        for (int i = 0; i < 220; i++)
            path += "/case-2026_0815.part" +
                    std::string(i < 10    ? "00"
                                : i < 100 ? "0"
                                          : "") +
                    std::to_string(i);
        // Across page breaks: the text without the footers and running heads between its pieces.
        std::string body;
        std::istringstream raw(pdftext(pdf));
        for (std::string l; std::getline(raw, l);)
            if (l.find(" Page ") == std::string::npos &&
                l.find("(continued)") == std::string::npos && l != "Name Hash Path")
                body += l;
        EXPECT_NE(squash(body).find(path), std::string::npos);
    }
    // The demo task, every group, many scripts and an unfinished task come with the
    // stylesheet's own fixtures; each one present is checked.
    for (const char *f : {"full_task.xml", "escapes_unicode.xml", "demo.xml", "all_groups.xml",
                          "scripts.xml", "incomplete.xml"}) {
        SCOPED_TRACE(f);
        if (access(fixture(f).c_str(), R_OK) != 0) continue;
        scratch s;
        std::string pdf = render_report(s, fixture(f), "report");
        expect_cells_whole(s.html_dir + "/report.html", pdf);
    }
}

TEST(RenderPdf, EveryScriptIsTextInAnEmbeddedFont) {
    scratch s;
    std::string pdf = s.pdf_dir + "/c.pdf", html = html_fixture("contract.html");
    ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
    std::string text = pdftext(pdf);
    // Characters a font lacks would be drawn as boxes, and be missing from the text.
    for (const char *v :
         {"\xE6\xA1\x88\xE4\xBB\xB6-2026-\xE7\x94\xB2-0815", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E",
          "\xF0\x9F\x94\x92", "\xF0\x9F\x90\xB1", "\xD8\xB4", "\xD7\x97"})
        EXPECT_NE(text.find(v), std::string::npos) << v;
    std::string fonts = dax_test::run({"/usr/bin/pdffonts", pdf}).out;
    for (const char *f : {"DejaVuSans", "WenQuanYi", "Symbola"})
        EXPECT_NE(fonts.find(f), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find(" no "), std::string::npos) << "every font embedded:\n" << fonts;
}

// The orientation of each page of a PDF: true for landscape.
std::vector<bool> landscape_pages(const std::string &pdf) {
    std::vector<bool> out;
    std::string info = dax_test::run({"/usr/bin/pdfinfo", "-f", "1", "-l", "100000", pdf}).out;
    std::istringstream in(info);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, 5, "Page ") == 0 && l.find(" size:") != std::string::npos)
            out.push_back(l.find("841.89 x 595.276") != std::string::npos);
    return out;
}

TEST(RenderPdf, WideTablesBecomeRecordsAndGoLandscapeOnlyWhenRecordsCannotHoldThem) {
    {
        // Seven serial numbers side by side fit no portrait page: one record per row, each
        // value whole beside its column's label, on portrait pages.
        scratch s;
        std::string pdf = s.pdf_dir + "/c.pdf", html = html_fixture("contract.html");
        ASSERT_EQ(generate_report_pdf(html.c_str(), pdf.c_str()), 0);
        std::vector<bool> pages = landscape_pages(pdf);
        EXPECT_EQ(std::count(pages.begin(), pages.end(), true), 0);
        std::string all = normal(pdflines(pdf));
        for (const char *want : {"Column 1 WD-WX0101D80ABC01", "Column 7 WD-WX0107D80ABC07",
                                 "Column 4 WD-WX0304D80ABC04"})
            EXPECT_NE(all.find(want), std::string::npos) << want;
        // Twelve columns of long tokens: records as well.
        for (int r = 1; r <= 2; r++)
            for (int c = 1; c <= 12; c++) {
                char want[96];
                snprintf(want, sizeof want, "Field %d TOKEN%02d%02d%s", c, r, c,
                         std::string(30, 'Z').c_str());
                EXPECT_NE(all.find(want), std::string::npos) << want;
            }
    }
    {
        // A long label and a 60-digit value: too wide for portrait columns, and the value does
        // not fit beside the label in a record either, so the table alone turns landscape.
        scratch s;
        std::string digits;
        for (int i = 0; i < 60; i++)
            digits += static_cast<char>('0' + i % 10);
        std::string pdf = render_html(
            s, "<html><body><h2>Before</h2><p>Text.</p><h2>Wide</h2><table class=\"grid\"><thead>"
               "<tr><th>A rather long column label for a long value</th><th>Value</th></tr>"
               "</thead><tbody><tr><td>x</td><td>" +
                   digits +
                   "</td></tr></tbody></table><h2>After</h2><p>More text.</p>"
                   "</body></html>");
        std::vector<bool> pages = landscape_pages(pdf);
        ASSERT_GE(pages.size(), 2u);
        EXPECT_FALSE(pages[0]);
        EXPECT_EQ(std::count(pages.begin(), pages.end(), true), 1);
        for (size_t i = 0; i < pages.size(); i++)
            if (pages[i]) {
                std::string page = normal(pdflines(pdf, static_cast<int>(i + 1)));
                EXPECT_NE(page.find(digits), std::string::npos) << page;
                EXPECT_NE(page.find("Wide"), std::string::npos) << page;
            }
    }
}

TEST(RenderPdf, LargePageRendersInBoundedMemory) {
    constexpr long ROWS = 200000;
    scratch s;
    std::string html = s.html_dir + "/Files-3.html", pdf = s.pdf_dir + "/Files-3.pdf";
    dax_test::write_file(html, grid_page(ROWS));
    // The rendering runs with its address space capped at 256 MB.
    ASSERT_EQ(
        run_in_address_space(256, [&] { return generate_report_pdf(html.c_str(), pdf.c_str()); }),
        "ok");
    int pages = pdfinfo(pdf).pages;
    EXPECT_GE(pages, 3000);
    struct Case {
        const char *row;
        int first, last;
    };
    const Case cases[] = {
        {"file000000.dat", 1, 2},
        {"file100000.dat", pages / 2 - 2, pages / 2 + 2},
        {"file199999.dat", pages - 1, pages},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        std::string text = pdflines(pdf, c.first, c.last);
        size_t at = text.find(c.row);
        ASSERT_NE(at, std::string::npos);
        std::string line = text.substr(at, text.find('\n', at) - at);
        long i = atol(c.row + 4);
        char hash[40];
        snprintf(hash, sizeof hash, "%08lx%08lx%08lx%08lx", (i * 2654435761u) & 0xffffffffu,
                 i ^ 0x5bd1e995, (i * 40503u) & 0xffffffffu, i + 1);
        EXPECT_NE(line.find(hash), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("/file") + (c.row + 4)), std::string::npos) << line;
    }
}

namespace {

// A page as the stylesheet writes a long bad-sector list: the summary, then one drive's runs
// in an eight-column grid under a caption across it.
std::string bad_sector_page(int rows) {
    std::string s =
        "<!DOCTYPE html><html lang=\"en\"><head><title>Audit report Bad-7</title>"
        "<meta name=\"report-name\" content=\"Bad-7\"></head><body><h1>Audit report Bad-7</h1>"
        "<section class=\"summary\" data-section=\"summary\"><h2>Summary</h2><table class=\"kv\">"
        "<tr><th>Operation</th><td>Copy</td></tr></table></section>"
        "<section class=\"group\" data-section=\"General\"><h2>Unit and task</h2><p>Unit.</p>"
        "</section><section class=\"group\" data-section=\"ErrorInfo\"><h2>Bad sectors</h2>"
        "<div class=\"sub\" data-section=\"Drive\"><h3>Drive in bay S2</h3><table class=\"grid "
        "lbas\"><thead><tr><th colspan=\"8\">Bad sectors (LBA; a\xE2\x80\x93"
        "b is a run of "
        "consecutive sectors)</th></tr></thead><tbody>\n";
    char cell[64];
    for (int r = 0; r < rows; r++) {
        s += "<tr>";
        for (int c = 0; c < 8; c++) {
            long lba = 3900000000L + (r * 8L + c) * 16;
            snprintf(cell, sizeof cell, "<td>%ld\xE2\x80\x93%ld</td>", lba, lba + 3);
            s += cell;
        }
        s += "</tr>\n";
    }
    return s + "</tbody></table></div></section><section class=\"group\"><h2>Signature</h2>"
               "<p>Not signed.</p></section></body></html>\n";
}

struct word_box {
    double x, y;
    std::string text;
};

// Every word of a page with its position (pdftotext -bbox), in the file's order.
std::vector<word_box> words_of(const std::string &pdf, int page) {
    std::string xml = dax_test::run({"/usr/bin/pdftotext", "-bbox", "-f", std::to_string(page),
                                     "-l", std::to_string(page), pdf, "-"})
                          .out;
    std::vector<word_box> out;
    for (size_t at = xml.find("<word "); at != std::string::npos; at = xml.find("<word ", at + 1)) {
        size_t x = xml.find("xMin=\"", at), y = xml.find("yMin=\"", at);
        size_t open = xml.find('>', at), close = xml.find("</word>", at);
        if (x == std::string::npos || open == std::string::npos || close == std::string::npos)
            break;
        out.push_back({atof(xml.c_str() + x + 6), atof(xml.c_str() + y + 6),
                       xml.substr(open + 1, close - open - 1)});
    }
    return out;
}

} // namespace

TEST(RenderPdf, BadSectorGridStaysPortraitWithItsRunsInTheirColumns) {
    {
        // The fixture's grid: the caption across the grid, then the runs side by side (90000
        // ends a line, 90001 starts the next: one run).
        scratch s;
        std::string pdf = render_report(s, fixture("all_groups.xml"), "report");
        std::string text = pdflines(pdf);
        size_t caption = text.find("Bad sectors (LBA; a\xE2\x80\x93"
                                   "b is a run");
        ASSERT_NE(caption, std::string::npos) << text;
        size_t next = text.find('\n', caption) + 1;
        std::string row = normal(text.substr(next, text.find('\n', next) - next));
        EXPECT_EQ(row, "1024\xE2\x80\x93"
                       "1027 88172\xE2\x80\x93"
                       "88174 88190 90000\xE2\x80\x93"
                       "90002 120000 999999999");
        std::vector<bool> pages = landscape_pages(pdf);
        EXPECT_EQ(std::count(pages.begin(), pages.end(), true), 0);
        // The summary stands alone on page 1; the next section opens page 2.
        std::vector<std::string> by_page = pages_of(text);
        ASSERT_GE(by_page.size(), 2u);
        EXPECT_EQ(by_page[0].find("Unit and task"), std::string::npos);
        EXPECT_EQ(normal(by_page[1]).rfind("Unit and task", 0), 0u) << by_page[1].substr(0, 200);
    }
    {
        // A long list of ten-digit runs: every page portrait, eight runs to a printed line,
        // each continuation page naming its section and drive, and a printed contents page.
        scratch s;
        std::string pdf = render_html(s, bad_sector_page(2500));
        std::vector<bool> pages = landscape_pages(pdf);
        ASSERT_GT(pages.size(), 20u);
        EXPECT_EQ(std::count(pages.begin(), pages.end(), true), 0);
        std::vector<std::string> text = pages_of(pdflines(pdf));
        ASSERT_EQ(text.size(), pages.size());
        std::string contents = normal(text[1]);
        EXPECT_EQ(contents.rfind("Contents", 0), 0u) << contents.substr(0, 200);
        EXPECT_NE(contents.find("Summary 1 Unit and task 3 Bad sectors 3 Drive in bay S2 3"),
                  std::string::npos)
            << contents;
        EXPECT_NE(contents.find("Signature " + std::to_string(pages.size())), std::string::npos)
            << contents;
        // Each entry links to its heading, and every link is printable (/F 4), as archives ask.
        std::string json = dax_test::run({"/usr/bin/qpdf", "--json", pdf}).out;
        auto count = [&](const std::string &what) {
            size_t n = 0;
            for (size_t at = json.find(what); at != std::string::npos; at = json.find(what, at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count("\"/Subtype\": \"/Link\""), 5u);
        EXPECT_EQ(count("\"/F\": 4"), 5u);
        EXPECT_EQ(normal(text[2]).rfind("Unit and task", 0), 0u);
        for (size_t p = 3; p + 1 < text.size(); p++) {
            SCOPED_TRACE("page " + std::to_string(p + 1));
            EXPECT_EQ(normal(text[p]).rfind("Bad sectors, Drive in bay S2 (continued)", 0), 0u)
                << text[p].substr(0, 300);
        }
        // A run too wide for its column breaks after its dash: the starts of a row's eight
        // runs on one printed line, their ends on the next.
        long lba = 3900000000L + 1234 * 8L * 16;
        std::string starts, ends;
        for (int c = 0; c < 8; c++) {
            starts += (c ? " " : "") + std::to_string(lba + c * 16) + "\xE2\x80\x93";
            ends += (c ? " " : "") + std::to_string(lba + c * 16 + 3);
        }
        EXPECT_NE(normal(pdflines(pdf)).find(starts + " " + ends), std::string::npos) << starts;
    }
}

TEST(RenderPdf, EveryPageOfAnUnendedReportSaysIncomplete) {
    struct Case {
        const char *html; // an HTML fixture, or a report through the stylesheet
        const char *xml;
        bool incomplete;
    };
    static const Case cases[] = {
        {"contract.html", nullptr, true},
        {nullptr, "incomplete.xml", true},
        {nullptr, "full_task.xml", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.html ? c.html : c.xml);
        scratch s;
        std::string pdf;
        if (c.html) {
            pdf = s.pdf_dir + "/case-0815.pdf";
            ASSERT_EQ(generate_report_pdf(html_fixture(c.html).c_str(), pdf.c_str()), 0);
        } else {
            pdf = render_report(s, fixture(c.xml), "report");
        }
        std::vector<std::string> text = pages_of(pdflines(pdf));
        ASSERT_FALSE(text.empty());
        for (size_t i = 0; i < text.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            std::string foot = normal(text[i]);
            foot = foot.substr(
                foot.rfind(" Page ") == std::string::npos ? 0 : foot.rfind(" Page ") - 60);
            EXPECT_EQ(foot.find("INCOMPLETE \xC2\xB7 ") != std::string::npos, c.incomplete) << foot;
        }
    }
}

TEST(RenderPdf, DocumentIsTaggedWithLanguageOutlineMetadataAndOutputIntent) {
    struct Case {
        const char *lang_attr, *lang;
    };
    static const Case cases[] = {{"", "en"}, {" lang=\"de\"", "de"}};
    {
        // Control characters and markup in the hooks still give well-formed metadata.
        scratch s;
        std::string pdf = render_html(
            s, "<html lang=\"x&quot;&lt;y\"><head><title>Audit\x01 report &lt;/rdf:li&gt; "
               "\x1b[1m</title><meta name=\"subject\" content=\"case &amp; \x02\"></head><body>"
               "<p>x</p></body></html>");
        std::string meta = dax_test::run({"/usr/bin/pdfinfo", "-meta", pdf}).out;
        xmlDoc *xmp = xmlReadMemory(meta.data(), static_cast<int>(meta.size()), "xmp", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        EXPECT_NE(xmp, nullptr) << meta;
        xmlFreeDoc(xmp);
        expect_valid_pdf(pdf);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang);
        scratch s;
        std::string pdf = render_html(
            s,
            std::string("<html") + c.lang_attr +
                "><head><title>Audit report T-1</title><meta name=\"generator\" "
                "content=\"daxauditd 9.8.7\"><meta name=\"subject\" content=\"Forensic audit "
                "report of case C-42\"></head><body><h1>Audit report T-1</h1><h2>Summary</h2>"
                "<p>Text &amp; more.</p><table class=\"grid\"><thead><tr><th>A</th><th>B</th>"
                "</tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table></body></html>");
        expect_valid_pdf(pdf);
        std::string info = dax_test::run({"/usr/bin/pdfinfo", pdf}).out;
        EXPECT_NE(info.find("Tagged:          yes"), std::string::npos) << info;
        std::string json = dax_test::run({"/usr/bin/qpdf", "--json", pdf}).out;
        for (std::string want :
             {"\"/Lang\": \"u:" + std::string(c.lang) + "\"",
              std::string("\"/PageMode\": \"/UseOutlines\""), std::string("\"/Metadata\": "),
              std::string("\"/OutputIntents\": "), std::string("\"/S\": \"/GTS_PDFA1\""),
              std::string("\"/StructTreeRoot\": "), std::string("\"/S\": \"/TD\""),
              std::string("\"/S\": \"/H2\""), std::string("\"/S\": \"/P\"")})
            EXPECT_NE(json.find(want), std::string::npos) << want;
        std::string meta = dax_test::run({"/usr/bin/pdfinfo", "-meta", pdf}).out;
        for (const char *want :
             {"<pdfaid:part>2</pdfaid:part>", "<pdfaid:conformance>B</pdfaid:conformance>",
              "Audit report T-1</rdf:li>", "Forensic audit report of case C-42",
              "<xmp:CreatorTool>daxauditd 9.8.7</xmp:CreatorTool>", "<xmp:CreateDate>20"})
            EXPECT_NE(meta.find(want), std::string::npos) << want << "\n" << meta;
        EXPECT_NE(info.find("Creator:         daxauditd 9.8.7"), std::string::npos) << info;
        xmlDoc *xmp = xmlReadMemory(meta.data(), static_cast<int>(meta.size()), "xmp", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        EXPECT_NE(xmp, nullptr) << "the XMP packet is well-formed XML";
        xmlFreeDoc(xmp);
    }
    // The output intent's profile: an ICC display profile of RGB data, as long as it says.
    std::string icc = pdf::srgb_icc_profile();
    ASSERT_GE(icc.size(), 132u);
    uint32_t size = (static_cast<uint8_t>(icc[0]) << 24) | (static_cast<uint8_t>(icc[1]) << 16) |
                    (static_cast<uint8_t>(icc[2]) << 8) | static_cast<uint8_t>(icc[3]);
    EXPECT_EQ(size, icc.size());
    EXPECT_EQ(icc.substr(12, 12), "mntrRGB XYZ ");
    EXPECT_EQ(icc.substr(36, 4), "acsp");
}

TEST(RenderPdf, DirectionAttributesKeepAPathInItsOrder) {
    // "/المستندات/تقرير.docx": left to right when its element says so (the slash first, the
    // extension last, as a browser shows it); by its first strong character otherwise.
    static const char PATH[] = "/\xD8\xA7\xD9\x84\xD9\x85\xD8\xB3\xD8\xAA\xD9\x86\xD8\xAF\xD8\xA7"
                               "\xD8\xAA/\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1.docx";
    scratch s;
    std::string pdf = render_html(
        s, std::string("<html><body><table class=\"kv\"><tr><th>LTR</th><td dir=\"ltr\">") + PATH +
               "</td></tr><tr><th>AUTO</th><td>" + PATH + "</td></tr></table><p dir=\"ltr\">PARA " +
               PATH +
               "</p><p>Name <bdi>\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1</bdi> 2</p>"
               "<p dir=\"rtl\">RTLP \xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1</p>"
               "<p>AUTOP \xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1</p>"
               "<p dir=\"ltr\">\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1 LTRP</p>"
               "<p>\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1 AUTOR</p></body></html>");
    std::vector<word_box> words = words_of(pdf, 1);
    struct Case {
        const char *label;
        bool ltr; // the extension stands right of the Arabic text
    };
    static const Case cases[] = {{"LTR", true}, {"AUTO", false}, {"PARA", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto label = std::find_if(words.begin(), words.end(),
                                  [&](const word_box &w) { return w.text == c.label; });
        ASSERT_NE(label, words.end());
        double ext = -1, arabic_min = 1e9, arabic_max = -1, slash_min = 1e9;
        for (const word_box &w : words) {
            if (std::fabs(w.y - label->y) > 1 || &w == &*label) continue;
            if (w.text.find("docx") != std::string::npos)
                ext = w.x;
            else if (w.text == "/")
                slash_min = std::min(slash_min, w.x);
            else if (has_rtl(w.text)) {
                arabic_min = std::min(arabic_min, w.x);
                arabic_max = std::max(arabic_max, w.x);
            }
        }
        ASSERT_GE(ext, 0);
        ASSERT_GE(arabic_max, 0);
        if (c.ltr) {
            EXPECT_GT(ext, arabic_max);
            EXPECT_LT(slash_min, arabic_min);
        } else {
            EXPECT_LT(ext, arabic_min);
        }
    }
    // A paragraph's direction: from its dir attribute, else from its first strong character.
    // A right-to-left paragraph starts at the right, a left-to-right one at the left.
    struct Para {
        const char *word;
        bool right_of_arabic;
    };
    static const Para paras[] = {
        {"RTLP", true},   // dir="rtl", the Latin word first
        {"AUTOP", false}, // no dir, the Latin word first: left to right
        {"LTRP", true},   // dir="ltr", the Arabic word first
        {"AUTOR", false}, // no dir, the Arabic word first: right to left
    };
    for (const Para &p : paras) {
        SCOPED_TRACE(p.word);
        auto w = std::find_if(words.begin(), words.end(),
                              [&](const word_box &b) { return b.text == p.word; });
        ASSERT_NE(w, words.end());
        double arabic = -1;
        for (const word_box &b : words)
            if (std::fabs(b.y - w->y) < 1 && has_rtl(b.text)) arabic = b.x;
        ASSERT_GE(arabic, 0);
        EXPECT_EQ(w->x > arabic, p.right_of_arabic);
    }
    // An isolated name keeps the sentence around it in order.
    auto name = std::find_if(words.begin(), words.end(),
                             [](const word_box &w) { return w.text == "Name"; });
    ASSERT_NE(name, words.end());
    auto two = std::find_if(words.begin(), words.end(), [&](const word_box &w) {
        return w.text == "2" && std::fabs(w.y - name->y) < 1;
    });
    ASSERT_NE(two, words.end());
    EXPECT_LT(name->x, two->x);
}

TEST(RenderPdf, HashesAndCodeAreMonospaced) {
    scratch s;
    std::string pdf = render_html(
        s, "<html><body><table class=\"kv\"><tr><th>MD5</th><td class=\"hex\">"
           "9e107d9d372bb6826bd81d3542a419d6</td></tr><tr><th>SHA-256</th><td><span class=\"hash\">"
           "d7a8fbb307d7809469ca9abcb0082e4f</span></td></tr></table></body></html>");
    std::string fonts = dax_test::run({"/usr/bin/pdffonts", pdf}).out;
    EXPECT_NE(fonts.find("DejaVuSansMono"), std::string::npos) << fonts;
    std::string text = pdftext(pdf);
    EXPECT_NE(text.find("9e107d9d372bb6826bd81d3542a419d6"), std::string::npos);
    EXPECT_NE(text.find("d7a8fbb307d7809469ca9abcb0082e4f"), std::string::npos);
}

namespace {

// Pixels of page 1 drawn at 100 dpi: how many are of a failure's shaded cell, and how many of
// its dark red text.
struct fail_pixels {
    long fill = 0, red = 0;
};
fail_pixels count_fail_pixels(const std::string &pdf) {
    std::string ppm =
        dax_test::run({"/usr/bin/pdftoppm", "-r", "100", "-f", "1", "-l", "1", pdf}).out;
    fail_pixels n;
    int w = 0, h = 0, max = 0, used = 0;
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return n;
    size_t at = static_cast<size_t>(used) + 1;
    for (; at + 2 < ppm.size(); at += 3) {
        int r = static_cast<unsigned char>(ppm[at]), g = static_cast<unsigned char>(ppm[at + 1]),
            b = static_cast<unsigned char>(ppm[at + 2]);
        if (r >= 250 && g >= 225 && g <= 245 && b >= 225 && b <= 245) n.fill++;
        if (r >= 100 && r <= 200 && g < 80 && b < 80) n.red++;
    }
    return n;
}

} // namespace

// A failure (class "fail", as the summary marks it) stands out as on the HTML page: its cell
// shaded, its text dark red, also in a grid of plain values and in running text; its words are
// still text.
TEST(RenderPdf, FailuresAreShadedAndInDarkRed) {
    struct Case {
        const char *name;
        const char *body;
        bool fill, red;
    };
    static const Case cases[] = {
        {"summary row",
         "<table class=\"kv\"><tr><th>Pushes that failed</th><td class=\"w fail\"><strong "
         "class=\"fail\">Failed:</strong> 1 of 2 pushed segments</td></tr><tr><th>Read "
         "errors</th><td>none recorded</td></tr></table>",
         true, true},
        {"grid cell",
         "<table class=\"grid\"><thead><tr><th>Pass</th><th>Result</th></tr></thead><tbody><tr>"
         "<td>1</td><td>Passed</td></tr><tr><td>2</td><td class=\"fail\">Failed: 1 of 2 "
         "pushed segments</td></tr></tbody></table>",
         true, true},
        {"running text",
         "<p>Wipe: <strong class=\"fail\">Failed:</strong> 1 of 2 pushed segments</p>", false,
         true},
        {"no failure",
         "<table class=\"kv\"><tr><th>Pushes that failed</th><td class=\"w\"><strong>Failed:"
         "</strong> 1 of 2 pushed segments</td></tr></table>",
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        std::string pdf =
            render_html(s, std::string("<html><body>") + c.body + "</body></html>");
        expect_valid_pdf(pdf);
        EXPECT_NE(normal(pdftext(pdf)).find("Failed: 1 of 2 pushed segments"), std::string::npos);
        fail_pixels n = count_fail_pixels(pdf);
        EXPECT_EQ(n.fill > 1000, c.fill) << n.fill;
        EXPECT_EQ(n.red > 50, c.red) << n.red;
    }
}

TEST(RenderPdf, NoLoneLineOfAParagraphAtAPageBreakAndShortTablesStayWhole) {
    // Single-line paragraphs push a five-line paragraph, then a four-row table, across every
    // position of the first page's foot.
    std::string para;
    for (int i = 1; i <= 70; i++)
        para += " p" + std::to_string(100 + i);
    for (int fill = 36; fill <= 50; fill++) {
        SCOPED_TRACE("filler paragraphs: " + std::to_string(fill));
        std::string html = "<html><body>";
        for (int i = 0; i < fill; i++)
            html += "<p>filler " + std::to_string(i) + "</p>";
        html += "<p>" + para +
                "</p><table class=\"grid\"><thead><tr><th>Row</th><th>Value</th>"
                "</tr></thead><tbody>";
        for (int r = 1; r <= 4; r++)
            html += "<tr><td>row" + std::to_string(r) + "</td><td>v</td></tr>";
        html += "</tbody></table>";
        for (int i = 0; i < fill; i++)
            html += "<p>after " + std::to_string(i) + "</p>";
        html += "</body></html>";
        scratch s;
        std::vector<std::string> pages = pages_of(pdflines(render_html(s, html)));
        int pages_with_para = 0, pages_with_rows = 0;
        for (const std::string &page : pages) {
            int lines = 0;
            std::istringstream in(page);
            for (std::string l; std::getline(in, l);)
                lines += l.find(" p1") != std::string::npos || l.rfind("p1", 0) == 0;
            if (lines == 0) continue;
            pages_with_para++;
            EXPECT_GE(lines, 2) << page;
        }
        for (const std::string &page : pages)
            pages_with_rows +=
                page.find("row1") != std::string::npos || page.find("row4") != std::string::npos;
        EXPECT_GE(pages_with_para, 1);
        EXPECT_EQ(pages_with_rows, 1) << "a four-row table split";
    }
}

// The page is read on a thread of its own and laid out as it comes: every block and row reaches
// the page once and in the page's order, whether the rows are many short ones or a few with
// cells of tens of kilobytes, and whether paragraphs and tables follow each other closely.
TEST(RenderPdf, EveryBlockAndRowArrivesOnceInOrder) {
    struct Case {
        const char *what;
        int tables, rows;
        size_t cell_bytes;
    };
    static const Case cases[] = {
        {"many short rows in a few tables", 4, 700, 0},
        {"many small tables between paragraphs", 300, 2, 0},
        {"rows of cells of tens of kilobytes", 2, 6, 40000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string page = "<!DOCTYPE html><html><head><title>Order-1</title></head><body>";
        std::vector<std::string> marks;
        char mark[48];
        for (int t = 0; t < c.tables; t++) {
            snprintf(mark, sizeof mark, "para%04dmark", t);
            marks.push_back(mark);
            page += "<p>" + std::string(mark) + "</p><table class=\"grid\"><tr><th>Row</th>"
                    "<th>Value</th><th>Filler</th></tr>";
            for (int r = 0; r < c.rows; r++) {
                snprintf(mark, sizeof mark, "row%04dx%04d", t, r);
                marks.push_back(mark);
                std::string filler;
                for (size_t i = 0; i < c.cell_bytes; i += 8)
                    filler += i % 64 ? "abcdefg " : "filler. ";
                page += "<tr><td>" + std::string(mark) + "</td><td>" + std::to_string(r) +
                        "</td><td>" + filler + "</td></tr>";
            }
            page += "</table>";
        }
        page += "<p>lastmark</p></body></html>\n";
        marks.push_back("lastmark");
        scratch s;
        std::string pdf = render_html(s, page);
        expect_valid_pdf(pdf);
        std::string text = pdftext(pdf);
        size_t at = 0;
        for (const std::string &m : marks) {
            size_t found = text.find(m, at);
            ASSERT_NE(found, std::string::npos) << m << " missing or out of order";
            EXPECT_EQ(text.find(m, found + m.size()), std::string::npos) << m << " twice";
            at = found + m.size();
        }
    }
}
