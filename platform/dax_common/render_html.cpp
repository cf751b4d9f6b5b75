// HTML rendering of reports: runs the audit stylesheet over the report XML with libxslt and
// hands it what it shows of the signature file beside the report. Owns generate_report_html.
// Nothing here reaches the network, loads external entities or writes anywhere but the HTML path.
#include "render_html.h"
#include "dax_common.h"
#include "evmclient.h"

#include <glib.h>
#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "dax_build_info.h"
#include "dax_version.h"

#define HTML_LOG(...) evm_log(4, __FILE_NAME__, __LINE__, "generate_report_html: " __VA_ARGS__)

namespace {

using render::c_free;
using render::xml_doc_ptr;
using xslt_stylesheet_ptr = std::unique_ptr<xsltStylesheet, c_free<xsltFreeStylesheet>>;
using xslt_ctxt_ptr = std::unique_ptr<xsltTransformContext, c_free<xsltFreeTransformContext>>;
using xslt_prefs_ptr = std::unique_ptr<xsltSecurityPrefs, c_free<xsltFreeSecurityPrefs>>;
void xml_free_chars(xmlChar *p) {
    xmlFree(p);
}
using xml_char_ptr = std::unique_ptr<xmlChar, c_free<xml_free_chars>>;
using bio_ptr = std::unique_ptr<BIO, c_free<BIO_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, c_free<EVP_PKEY_free>>;

// What the page says about the signature file beside the report.
struct signature_view {
    std::string state = "unsigned"; // "signed", "unsigned" or "invalid"
    std::string md5;
    std::string key_sha256;
};

std::string signature_path_of(const std::string &xml_path) {
    static const char ext[] = ".xml";
    const size_t n = sizeof(ext) - 1;
    if (xml_path.size() >= n && xml_path.compare(xml_path.size() - n, n, ext) == 0)
        return xml_path.substr(0, xml_path.size() - n) + "_sign.xml";
    return xml_path + "_sign.xml";
}

std::string element_text(xmlNode *root, const char *name) {
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE ||
            strcmp(reinterpret_cast<const char *>(n->name), name) != 0)
            continue;
        xml_char_ptr text(xmlNodeGetContent(n));
        return text ? std::string(reinterpret_cast<const char *>(text.get())) : std::string();
    }
    return {};
}

std::string trimmed(const std::string &s) {
    const char *ws = " \t\r\n";
    std::string::size_type b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The hex and the key fingerprint below are the core's (audit_hex, audit_key_fingerprint) once
// more: this library stands in for the unit's own rendering library and cannot link the core.
std::string hex_of(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The SHA-256 of the DER SubjectPublicKeyInfo of a PEM public key: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for the same key.
int public_key_fingerprint(const std::string &pem, std::string *out) {
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return -ENOMEM;
    evp_pkey_ptr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return -EINVAL;
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) return -EINVAL;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return -EINVAL;
    *out = hex_of(md, md_len);
    return 0;
}

// The signature file's reader is the core's (audit_signature_read, beside its writer); this
// library reads the two fields it shows itself, since it cannot link the core.
signature_view read_signature(const std::string &sign_path) {
    signature_view view;
    if (access(sign_path.c_str(), F_OK) != 0) return view;
    view.state = "invalid";
    xml_doc_ptr doc(xmlReadFile(sign_path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || strcmp(reinterpret_cast<const char *>(root->name), "AuditSignature") != 0) {
        HTML_LOG("cannot read the signature file '%s'", sign_path.c_str());
        return view;
    }
    std::string md5 = trimmed(element_text(root, "MD5SUM"));
    bool hex =
        md5.size() == 32 && md5.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    std::string fingerprint;
    if (!hex || public_key_fingerprint(element_text(root, "PublicKey"), &fingerprint) != 0) {
        HTML_LOG("signature file '%s' holds no valid MD5SUM and PublicKey", sign_path.c_str());
        return view;
    }
    for (char &c : md5)
        c = static_cast<char>(g_ascii_tolower(c));
    view.state = "signed";
    view.md5 = md5;
    view.key_sha256 = fingerprint;
    return view;
}

// An XPath string literal for any text: stylesheet parameters are XPath expressions.
std::string xpath_literal(const std::string &raw) {
    char *valid =
        g_utf8_make_valid(raw.c_str(), static_cast<gssize>(strnlen(raw.c_str(), raw.size())));
    std::string s(valid);
    g_free(valid);
    if (s.find('\'') == std::string::npos) return "'" + s + "'";
    if (s.find('"') == std::string::npos) return "\"" + s + "\"";
    std::string out = "concat(''";
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type q = s.find('\'', start);
        out +=
            ", '" + s.substr(start, q == std::string::npos ? std::string::npos : q - start) + "'";
        if (q == std::string::npos) break;
        out += ", \"'\"";
        start = q + 1;
    }
    return out + ")";
}

// When the report file was last written, in ISO 8601 UTC; empty when it cannot be told.
std::string report_time_of(const char *xml_path) {
    struct stat st;
    struct tm tm;
    char buf[32];
    if (stat(xml_path, &st) != 0 || !gmtime_r(&st.st_mtime, &tm) ||
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return {};
    return buf;
}

// libxslt's messages for one transformation, kept for one log line.
void collect_error(void *ctx, const char *fmt, ...) {
    auto *text = static_cast<std::string *>(ctx);
    if (text->size() > 512) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    text->append(buf);
}

// t:local(utc): the local time of a UTC instant in the zone rules in force at that instant.
void xpath_local_time(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 1) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    xml_char_ptr arg(xmlXPathPopString(ctxt));
    const char *utc = arg ? reinterpret_cast<const char *>(arg.get()) : "";
    struct tm tm = {};
    char tail = 0;
    std::string out;
    if (strlen(utc) == 20 &&
        sscanf(utc, "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &tail) == 7 &&
        tail == 'Z') {
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        time_t t = timegm(&tm);
        struct tm local;
        char when[32];
        if (t != static_cast<time_t>(-1) && localtime_r(&t, &local) &&
            strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local) != 0) {
            const int off = static_cast<int>(labs(local.tm_gmtoff) % 86400);
            char zone[32];
            snprintf(zone, sizeof zone, "%c%02d:%02d", local.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                     off % 3600 / 60);
            out = std::string(when) + zone + "|" + (local.tm_zone ? local.tm_zone : "");
        }
    }
    xmlXPathReturnString(ctxt, xmlStrdup(BAD_CAST out.c_str()));
}

// t:zone(): TZ as set (without a leading ':'), else the zone /etc/localtime links to.
void xpath_zone_name(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 0) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    std::string name;
    const char *tz = getenv("TZ");
    if (tz && *tz) {
        name = tz[0] == ':' ? tz + 1 : tz;
        // A path names its zone by what follows zoneinfo/.
        std::string::size_type at = name.find("zoneinfo/");
        if (at != std::string::npos) name = name.substr(at + 9);
    } else {
        char link[512];
        ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
        if (n > 0) {
            link[n] = '\0';
            const char *at = strstr(link, "zoneinfo/");
            if (at) name = at + 9;
        }
    }
    char *valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
    xmlXPathReturnString(ctxt, xmlStrdup(BAD_CAST valid));
    g_free(valid);
}

// x:has-rtl(s): a code point of the blocks written right to left, read from the UTF-8 that
// libxml2 hands over (always valid).
void xpath_has_rtl(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 1) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    xml_char_ptr arg(xmlXPathPopString(ctxt));
    bool rtl = false;
    for (const xmlChar *p = arg.get(); p && *p && !rtl;) {
        int len = 4;
        int c = xmlGetUTF8Char(p, &len);
        if (c < 0 || len <= 0) break;
        rtl = (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
              (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
              (c >= 0x1E800 && c <= 0x1EFFF);
        p += len;
    }
    xmlXPathReturnBoolean(ctxt, rtl);
}

} // namespace

namespace render {

const char **page_params::get() {
    const std::string *values[] = {
        &report_name, &signature_state,   &signature_md5,      &signature_key_sha256, &report_state,
        &report_time, &generator_version, &generator_revision, &generator_build_date, &render_part};
    static const char *const names[] = {
        "report-name",          "signature-state", "signature-md5",     "signature-key-sha256",
        "report-state",         "report-time",     "generator-version", "generator-revision",
        "generator-build-date", "render-part"};
    size_t k = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        array_[k++] = names[i];
        array_[k++] = values[i]->c_str();
    }
    array_[k] = nullptr;
    return array_;
}

bool open_output(output_file &out) {
    int rc = out.open();
    if (rc != 0)
        HTML_LOG("cannot create a file beside '%s': %s", out.path().c_str(), strerror(-rc));
    return rc == 0;
}

xml_doc_ptr apply_stylesheet(xsltStylesheet *style, xmlDoc *doc, const char **params,
                             const char *what) {
    xslt_ctxt_ptr tctxt(xsltNewTransformContext(style, doc));
    xslt_prefs_ptr prefs(xsltNewSecurityPrefs());
    if (!tctxt || !prefs) {
        HTML_LOG("out of memory");
        return nullptr;
    }
    if (xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid) != 0 ||
        xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid) != 0 ||
        xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid) != 0 ||
        xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid) != 0 ||
        xsltSetCtxtSecurityPrefs(prefs.get(), tctxt.get()) != 0) {
        HTML_LOG("cannot set the transformation's security preferences");
        return nullptr;
    }
    if (xsltRegisterExtFunction(tctxt.get(), BAD_CAST "local", BAD_CAST time_ns,
                                xpath_local_time) != 0 ||
        xsltRegisterExtFunction(tctxt.get(), BAD_CAST "zone", BAD_CAST time_ns, xpath_zone_name) !=
            0 ||
        xsltRegisterExtFunction(tctxt.get(), BAD_CAST "has-rtl", BAD_CAST text_ns, xpath_has_rtl) !=
            0) {
        HTML_LOG("out of memory");
        return nullptr;
    }
    std::string errors;
    xsltSetTransformErrorFunc(tctxt.get(), &errors, collect_error);
    xml_doc_ptr result(xsltApplyStylesheetUser(style, doc, params, nullptr, nullptr, tctxt.get()));
    if (!result || tctxt->state == XSLT_STATE_ERROR || tctxt->state == XSLT_STATE_STOPPED) {
        HTML_LOG("transforming %s failed: %s", what,
                 errors.empty() ? "no detail" : trimmed(errors).c_str());
        return nullptr;
    }
    return result;
}

namespace {

// The whole report's tree through the stylesheet at once. Recover mode: a report cut in the
// middle still renders what it holds.
int write_html_whole(xsltStylesheet *style, page_params &params, const char *xml_path,
                     output_file &out) {
    // No entity substitution, no DTD loading, no network.
    xml_parser_ctxt_ptr pctxt(xmlNewParserCtxt());
    if (!pctxt) {
        HTML_LOG("out of memory");
        return -1;
    }
    // HUGE: a large report holds text nodes and a tree past libxml2's default safety limits, and
    // without it such a report would be read as broken off and rendered in part.
    xml_doc_ptr doc(xmlCtxtReadFile(pctxt.get(), xml_path, nullptr,
                                    XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                                        XML_PARSE_NOWARNING | XML_PARSE_HUGE | XML_PARSE_COMPACT));
    if (!doc) {
        HTML_LOG("cannot read the report '%s'", xml_path);
        return -1;
    }
    const bool complete = pctxt->wellFormed != 0;
    if (!complete)
        evm_log(0, __FILE_NAME__, __LINE__,
                "generate_report_html: '%s' is not well-formed, rendering what it holds", xml_path);
    params.report_state = complete ? "'complete'" : "'cut'";
    const xmlChar *url = style->doc ? style->doc->URL : nullptr;
    std::string what = "'" + std::string(xml_path) + "' with '" +
                       (url ? reinterpret_cast<const char *>(url) : "") + "'";
    xml_doc_ptr result = apply_stylesheet(style, doc.get(), params.get(), what.c_str());
    if (!result) return -1;
    // The report's tree is not needed to write the page: give its memory back first.
    doc.reset();
    pctxt.reset();
    if (!open_output(out)) return -1;
    if (xsltSaveResultToFd(out.fd(), result.get(), style) < 0) {
        HTML_LOG("cannot write '%s'", out.path().c_str());
        return -1;
    }
    return 0;
}

} // namespace

int report_html(const char *xslt_path, const char *xml_path, const char *html_path,
                const html_limits &limits) {
    if (!xslt_path || !xml_path || !html_path) {
        HTML_LOG("missing path");
        return -1;
    }
    struct stat st;
    if (access(xslt_path, R_OK) != 0) {
        HTML_LOG("cannot read the stylesheet '%s': %s", xslt_path, strerror(errno));
        return -1;
    }
    if (access(xml_path, R_OK) != 0 || stat(xml_path, &st) != 0) {
        HTML_LOG("cannot read the report '%s': %s", xml_path, strerror(errno));
        return -1;
    }

    // The stylesheet builds its column lists with the EXSLT common and sets functions.
    static const bool exslt_ready = (exsltRegisterAll(), true);
    (void)exslt_ready;

    // The stylesheet is installed by the unit; it is still read without network access.
    xml_doc_ptr style_doc(
        xmlReadFile(xslt_path, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!style_doc) {
        HTML_LOG("cannot read the stylesheet '%s'", xslt_path);
        return -1;
    }
    xslt_stylesheet_ptr style(xsltParseStylesheetDoc(style_doc.get()));
    if (!style) {
        HTML_LOG("'%s' is not a usable stylesheet", xslt_path);
        return -1;
    }
    (void)style_doc.release(); // owned by the stylesheet now

    signature_view sig = read_signature(signature_path_of(xml_path));
    page_params params;
    params.report_name = xpath_literal(base_name_of(xml_path));
    params.signature_state = xpath_literal(sig.state);
    params.signature_md5 = xpath_literal(sig.md5);
    params.signature_key_sha256 = xpath_literal(sig.key_sha256);
    params.report_state = "'complete'";
    params.report_time = xpath_literal(report_time_of(xml_path));
    params.generator_version = xpath_literal(DAX_VERSION);
    params.generator_revision = xpath_literal(DAX_SOURCE_REVISION);
    params.generator_build_date = xpath_literal(DAX_BUILD_DATE);
    params.render_part = "''";

    // Opened once there is a page to write: a failed transformation leaves an earlier file be.
    output_file out(html_path);
    int rc = 1;
    if (st.st_size >= limits.parts_from_bytes)
        rc = write_html_in_parts(style.get(), params, xml_path, out, limits);
    if (rc == 1) rc = write_html_whole(style.get(), params, xml_path, out);
    if (rc != 0) return -1;
    rc = out.commit();
    if (rc != 0) {
        HTML_LOG("cannot write '%s': %s", html_path, strerror(-rc));
        return -1;
    }
    return 0;
}

} // namespace render

extern "C" int generate_report_html(const char *xslt_path, const char *xml_path,
                                    const char *html_path) {
    return render::report_html(xslt_path, xml_path, html_path, render::html_limits{});
}
