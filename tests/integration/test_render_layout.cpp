// The HTML of every rendering fixture laid out by a real browser (headless Chromium, where it
// is installed): no token of a value split across two lines, no label of a label/value table
// wrapped, the summary and the contents there. A whole browser per fixture: an integration test,
// labelled slow.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../unit/render_support.h"
#include "dax_common.h"
#include "dax_test.h"

using namespace render_test;

namespace {

// The text of the only node an XPath expression selects in an HTML file, or "<n nodes>".
std::string one(const std::string &html_path, const char *expr)
{
    htmlDocPtr doc = htmlReadFile(html_path.c_str(), nullptr,
                                  HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR);
    if (!doc) return "<no document>";
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr), ctx);
    std::string out;
    int n = res && res->nodesetval ? res->nodesetval->nodeNr : 0;
    if (n == 1) {
        xmlChar *t = xmlNodeGetContent(res->nodesetval->nodeTab[0]);
        out = t ? reinterpret_cast<const char *>(t) : "";
        xmlFree(t);
    } else {
        out = "<" + std::to_string(n) + " nodes>";
    }
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return out;
}

std::string render_fixture(const scratch &s, const char *name)
{
    std::string html = s.html_dir + "/" + std::string(name) + ".html";
    EXPECT_EQ(generate_report_html(stylesheet().c_str(), fixture(name).c_str(), html.c_str()), 0);
    return html;
}

// Lays a page out in headless Chromium 1200 px wide and reports, through attributes on <body> in
// the dumped DOM, every token of up to 40 characters whose text spans two lines, every label of a
// label/value table that wraps, and whether the summary and the contents are there.
const char LAYOUT_PROBE[] = R"(<script>
(function () {
  function lines(range) {
    var rects = range.getClientRects(), tops = {}, n = 0;
    for (var k = 0; k < rects.length; k++) {
      var y = Math.round(rects[k].top);
      if (!(y in tops)) { tops[y] = 1; n++; }
    }
    return n;
  }
  var split = [], wrapped = [], cells = document.querySelectorAll('td, th, h1, h2, h3, h4, div.banner');
  for (var i = 0; i < cells.length; i++) {
    var walker = document.createTreeWalker(cells[i], NodeFilter.SHOW_TEXT), t;
    while ((t = walker.nextNode())) {
      var re = /\S+/g, m;
      while ((m = re.exec(t.data))) {
        if (m[0].length > 40) continue;
        var r = document.createRange();
        r.setStart(t, m.index);
        r.setEnd(t, m.index + m[0].length);
        if (lines(r) > 1) split.push(m[0]);
      }
    }
  }
  var labels = document.querySelectorAll('table.kv th');
  for (var j = 0; j < labels.length; j++) {
    var l = document.createRange();
    l.selectNodeContents(labels[j]);
    if (lines(l) > 1) wrapped.push(labels[j].textContent);
  }
  var b = document.body;
  b.setAttribute('data-width', String(window.innerWidth));
  b.setAttribute('data-split', split.join('|'));
  b.setAttribute('data-wrapped', wrapped.join('|'));
  b.setAttribute('data-summary-rows', String(document.querySelectorAll('section.summary table.kv tr').length));
  b.setAttribute('data-toc-links', String(document.querySelectorAll('nav.toc a[href^="#"]').length));
})();
</script>)";

std::string chromium_binary()
{
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

} // namespace

TEST(RenderLayout, ChromiumLaysOutWithoutSplitTokens)
{
    std::string chromium = chromium_binary();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    for (const char *name : {"demo.xml", "all_groups.xml", "scripts.xml", "incomplete.xml"}) {
        SCOPED_TRACE(name);
        scratch s;
        std::string html = render_fixture(s, name);
        std::string page = dax_test::read_file(html);
        std::string::size_type end = page.rfind("</body>");
        ASSERT_NE(end, std::string::npos);
        std::string probed = s.root.dir + "/probed.html";
        dax_test::write_file(probed, page.substr(0, end) + LAYOUT_PROBE + page.substr(end));
        std::string profile = s.root.dir + "/chromium-profile";
        dax_test::run_result r = dax_test::run(
            {"/usr/bin/timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--window-size=1200,900", "--dump-dom", "file://" + probed});
        ASSERT_EQ(r.status, 0) << r.err;
        dax_test::write_file(s.root.dir + "/dom.html", r.out);
        const std::string dom = s.root.dir + "/dom.html";
        EXPECT_EQ(one(dom, "//body/@data-width"), "1200");
        EXPECT_EQ(one(dom, "//body/@data-split"), "");
        EXPECT_EQ(one(dom, "//body/@data-wrapped"), "");
        EXPECT_GE(atoi(one(dom, "//body/@data-summary-rows").c_str()), 20);
        EXPECT_GE(atoi(one(dom, "//body/@data-toc-links").c_str()), 4);
    }
}
