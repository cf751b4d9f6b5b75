// The audit stylesheet and generate_report_html: every value of a report reaches the page, the
// page is well-formed, the header and signature section say what they should, and the renderer
// writes nothing but the HTML file.
#include "render_support.h"

#include <gtest/gtest.h>
#include <libxml/xpath.h>

#include <memory>

using namespace render_test;

namespace {

struct html_doc {
    xmlDoc *doc = nullptr;
    bool well_formed = false;
    explicit html_doc(const std::string &path)
    {
        htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
        doc = htmlCtxtReadFile(ctxt, path.c_str(), nullptr, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
        well_formed = doc && ctxt->wellFormed && ctxt->errNo == 0;
        htmlFreeParserCtxt(ctxt);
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

std::string render(const scratch &s, const std::string &xml_name, const std::string &xml_content)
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
        bool incomplete;
    };
    static const Case cases[] = {
        {"full_task.xml", false},
        {"escapes_unicode.xml", false},
        {"partial.xml", true},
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
        for (const std::string &v : values) EXPECT_NE(text.find(squash(v)), std::string::npos) << v;
        EXPECT_EQ(text.find("incomplete") != std::string::npos, c.incomplete);
        // Self-contained: no scripts, nothing fetched from elsewhere.
        std::string raw = dax_test::read_file(html);
        for (const char *bad : {"<script", "src=", "href=", "@import", "url("})
            EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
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
    EXPECT_EQ(page.select("//title"), std::vector<std::string>{"Audit report: case Fall <42> & \"Ærø\""});
}

TEST(RenderHtml, FullReportLayout)
{
    scratch s;
    std::string html = s.html_dir + "/r.html";
    ASSERT_EQ(generate_report_html(stylesheet().c_str(), fixture("full_task.xml").c_str(), html.c_str()), 0);
    html_doc page(html);
    // Sections in document order, the signature section last.
    std::vector<std::string> h2 = page.select("//h2");
    std::vector<std::string> expected = {"General",  "Operation", "DriveInfo",    "PartitionInfo", "VerifyInfo",
                                         "CaseInfo", "Hash",      "SegmentInfo",  "FileInfo",      "AccessErrors",
                                         "Push",     "ErrorInfo", "VendorExtra",  "Signature"};
    EXPECT_EQ(h2, expected);
    // The header: case number, unit, times and duration.
    std::string facts = squash(page.select("//table[contains(@class,'facts')]")[0]);
    for (const char *v : {"2026-CR-0815", "DriveToFile", "Norvalis", "RVQ0042117", "1.0u3", "Dec16,2026",
                          "14:03:07(CET+0100)", "13:03:07", "01:02:05"})
        EXPECT_NE(facts.find(v), std::string::npos) << v;
    // One column per attribute name, in order of first appearance across the section.
    EXPECT_EQ(page.select("//h2[.='DriveInfo']/following-sibling::table[1]/thead/tr/th"),
              (std::vector<std::string>{"Bay", "Role", "Model", "Serial", "Capacity", "Sectors", "Firmware"}));
    EXPECT_EQ(page.select("//h2[.='DriveInfo']/following-sibling::table[1]/tbody/tr[2]/td"),
              (std::vector<std::string>{"D1", "Destination", "Samsung SSD 870 EVO 2TB", "S6PNNS0T512345X",
                                        "2000398934016", "", "SVT02B6Q"}));
    // Each destination: its identity, then its own table.
    EXPECT_EQ(page.select("//h2[.='SegmentInfo']/following-sibling::div/h3"),
              (std::vector<std::string>{"Destination 1: /mnt/dst1/case0815/image",
                                        "Destination 2: /mnt/dst2/case0815/image"}));
    EXPECT_EQ(page.select("//h3[.='Destination 2: /mnt/dst2/case0815/image']/following-sibling::table[2]/thead/tr/th"),
              (std::vector<std::string>{"Index", "File", "Size", "MD5", "Note"}));
    // Access errors as a list of names; bad sectors per drive; the push tree nested.
    EXPECT_EQ(page.select("//ul[@class='names']/li"),
              (std::vector<std::string>{"/Windows/System32/config/SAM", "/pagefile.sys"}));
    EXPECT_EQ(page.select("//h3[.='Drive in bay S1']/following-sibling::ul/li"),
              (std::vector<std::string>{"1024,1025,1026", "88172,88173,88174,88190"}));
    EXPECT_EQ(page.select("//h2[.='Push']/following-sibling::div/h3"), std::vector<std::string>{"Case"});
    EXPECT_NE(squash(page.text()).find("Thisreportisnotsigned."), std::string::npos);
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
        html_doc page(render(s, "Wipe-1781.xml", c.xml));
        EXPECT_EQ(page.select("//title"), std::vector<std::string>{c.title});
        EXPECT_EQ(page.select("//h1"), std::vector<std::string>{c.title});
    }
}

TEST(RenderHtml, UnknownShapesAreShownGenerically)
{
    scratch s;
    html_doc page(render(s, "r.xml",
                         "<AuditReport><DriveInfo><Drive A=\"1\" B=\"2\"/><Pass C=\"3\" A=\"4\"/></DriveInfo>"
                         "<Mystery>before-text<Deep><Deeper X=\"x-val\"><Leaf>leaf-val</Leaf></Deeper></Deep>after-text</Mystery>"
                         "<Lonely/></AuditReport>"));
    // Rows of different elements in one section say which element each row is.
    EXPECT_EQ(page.select("//h2[.='DriveInfo']/following-sibling::table[1]/thead/tr/th"),
              (std::vector<std::string>{"Record", "A", "B", "C"}));
    EXPECT_EQ(page.select("//h2[.='DriveInfo']/following-sibling::table[1]/tbody/tr[2]/td"),
              (std::vector<std::string>{"Pass", "4", "", "3"}));
    EXPECT_EQ(page.select("//h2[.='Mystery']/following-sibling::div/h3"), std::vector<std::string>{"Deep"});
    EXPECT_EQ(page.select("//h4"), std::vector<std::string>{"Deeper"});
    std::string text = squash(page.text());
    for (const char *v : {"before-text", "after-text", "x-val", "leaf-val", "Lonely", "Empty."}) EXPECT_NE(text.find(v), std::string::npos) << v;
}

TEST(RenderHtml, SignatureSectionShowsDigestAndKeyFingerprint)
{
    dax_test::temp_root keys; // has a public key made by openssl
    scratch s;
    std::string xml = s.xml_dir + "/Case-1.xml";
    dax_test::write_file(xml, dax_test::read_file(fixture("full_task.xml")));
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
    std::string sig = squash(page.select("//div[contains(@class,'signature')]")[0]);
    EXPECT_NE(sig.find("MD5SUM" + md5), std::string::npos) << sig;
    EXPECT_NE(sig.find(fingerprint), std::string::npos) << sig;
    EXPECT_NE(sig.find("daxauditverifyCase-1.xml--pubkeyunit.pem"), std::string::npos) << sig;
    EXPECT_EQ(sig.find("notsigned"), std::string::npos);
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
        html_doc page(render(s, "r.xml", "<AuditReport/>"));
        std::string sig = squash(page.select("//div[contains(@class,'signature')]")[0]);
        EXPECT_NE(sig.find("cannotberead:thisreportisnotsigned."), std::string::npos) << sig;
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
    dax_test::write_file(xml, dax_test::read_file(fixture("full_task.xml")));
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
    html_doc page(render(s, "big.xml", file_report(5000)));
    EXPECT_EQ(page.select("//table[contains(@class,'records')]/tbody/tr").size(), 5000u);
    EXPECT_EQ(page.select("//table[contains(@class,'records')]/thead/tr/th"),
              (std::vector<std::string>{"Name", "Hash", "Result", "Path"}));
    EXPECT_EQ(page.select("//table[contains(@class,'records')]/tbody/tr[5000]/td[1]"),
              std::vector<std::string>{"file04999.dat"});
}
