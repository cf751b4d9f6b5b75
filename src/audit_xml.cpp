// Name repair and text cleaning for the report writer: keys and side-file names and values are
// outside input, and a report that does not parse is worthless in court. Both checks scan once
// and copy only when something has to change.
#include "audit_xml.h"

#include "audit_log.h"

#include <libxml/parser.h>
#include <libxslt/xsltutils.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr char REPLACEMENT_CHAR[] = "\xEF\xBF\xBD"; // U+FFFD

// Decodes one UTF-8 sequence at s (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF). Returns the code point and its length in *len, or -1 with *len 1 when the byte at
// s does not start a valid sequence.
int32_t utf8_decode(const unsigned char *s, size_t *len)
{
    unsigned char c = s[0];
    *len = 1;
    if (c < 0x80) return c;
    int n;
    int32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= n; i++) {
        unsigned char b = s[i]; // a NUL ends the text and fails the range test
        if (b < lo || b > hi) return -1;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    *len = static_cast<size_t>(n) + 1;
    return cp;
}

bool in_ranges(int32_t cp, const int32_t (*ranges)[2], size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (cp >= ranges[i][0] && cp <= ranges[i][1]) return true;
    return false;
}

// XML 1.0 (fifth edition) NameStartChar without ':'.
bool name_start_char(int32_t cp)
{
    if (cp < 0x80)
        return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
    static const int32_t ranges[][2] = {
        {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
        {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
        {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
    };
    return in_ranges(cp, ranges, sizeof ranges / sizeof ranges[0]);
}

// XML 1.0 (fifth edition) NameChar without ':'.
bool name_char(int32_t cp)
{
    if (name_start_char(cp)) return true;
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || cp == '-' || cp == '.';
    static const int32_t ranges[][2] = {{0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}};
    return in_ranges(cp, ranges, sizeof ranges / sizeof ranges[0]);
}

bool text_char(int32_t cp)
{
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp < 0xD800 || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool ascii_name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

bool name_is_valid(const unsigned char *s)
{
    if (*s == '\0' || (*s < 0x80 && !name_start_char(*s))) return *s == '\0';
    bool first = true;
    while (*s) {
        if (*s < 0x80) {
            // Plain ASCII, the common case: no decoding.
            if (!(first ? name_start_char(*s) : ascii_name_char(*s))) return false;
            s++;
        } else {
            size_t len;
            int32_t cp = utf8_decode(s, &len);
            if (cp < 0 || !(first ? name_start_char(cp) : name_char(cp))) return false;
            s += len;
        }
        first = false;
    }
    return true;
}

} // namespace

const char *audit_xml_name(const char *name, std::string &buf)
{
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    if (name_is_valid(s)) return name;
    buf.clear();
    bool first = true;
    while (*s) {
        size_t len;
        int32_t cp = utf8_decode(s, &len);
        if (cp >= 0 && first && !name_start_char(cp) && name_char(cp)) buf += '_';
        if (cp >= 0 && name_char(cp))
            buf.append(reinterpret_cast<const char *>(s), len);
        else
            buf += '_';
        first = false;
        s += len;
    }
    return buf.c_str();
}

const char *audit_xml_text(const char *text, std::string &buf)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *p = s;
    // Fast path: printable ASCII and valid characters leave the text untouched.
    for (;;) {
        while (*p >= 0x20 && *p < 0x80) p++;
        if (*p == '\0') return text;
        size_t len;
        int32_t cp = utf8_decode(p, &len);
        if (cp < 0 || !text_char(cp)) break;
        p += len;
    }
    buf.assign(text, static_cast<size_t>(p - s));
    while (*p) {
        size_t len;
        int32_t cp = utf8_decode(p, &len);
        if (cp >= 0 && text_char(cp))
            buf.append(reinterpret_cast<const char *>(p), len);
        else
            buf += REPLACEMENT_CHAR;
        p += len;
    }
    return buf.c_str();
}

int audit_xml_start_element(xmlTextWriterPtr writer, const char *name)
{
    std::string nbuf;
    return xmlTextWriterStartElement(writer, BAD_CAST audit_xml_name(name, nbuf));
}

int audit_xml_write_attribute(xmlTextWriterPtr writer, const char *name, const char *value)
{
    std::string nbuf, vbuf;
    return xmlTextWriterWriteAttribute(writer, BAD_CAST audit_xml_name(name, nbuf),
                                       BAD_CAST audit_xml_text(value, vbuf));
}

int audit_xml_write_element(xmlTextWriterPtr writer, const char *name, const char *content)
{
    std::string nbuf, vbuf;
    return xmlTextWriterWriteElement(writer, BAD_CAST audit_xml_name(name, nbuf),
                                     BAD_CAST audit_xml_text(content, vbuf));
}

int audit_report_start_record(xmlTextWriterPtr writer, const char *name)
{
    if (xmlTextWriterStartElement(writer, BAD_CAST name) >= 0) return 0;
    AUDIT_LOG(4, "generate_report: Failed to write record opening element");
    return -1;
}

int audit_report_end_record(xmlTextWriterPtr writer)
{
    if (xmlTextWriterEndElement(writer) >= 0) return 0;
    AUDIT_LOG(4, "generate_report: Failed to close record opening element");
    return -1;
}

namespace {

thread_local audit_xml_scope *current_scope = nullptr;

} // namespace

audit_xml_scope::audit_xml_scope(const char *who, const char *what, unsigned shown)
    : who_(who), what_(what ? what : ""), outer_(current_scope)
{
    limit_.burst = shown;
    limit_.interval_ms = 0;
    current_scope = this;
}

audit_xml_scope::~audit_xml_scope()
{
    current_scope = outer_;
    limit_.end_all([this](uint64_t, uint64_t n) {
        // The line that tells is one more line of the scopes around this one.
        audit_xml_scope *full = outer_ ? outer_->refuser() : nullptr;
        if (full)
            full->limit_.places[0].suppressed += n - 1; // refuser() counted one of them
        else
            AUDIT_LOG(4, "%s: %llu more libxml2 messages about '%s' suppressed", who_,
                      static_cast<unsigned long long>(n), what_.c_str());
    });
}

audit_xml_scope *audit_xml_scope::refuser()
{
    // A scope's one place never ends before the scope does: nothing is said from here.
    if (!limit_.admit(0, 0, [](uint64_t, uint64_t) {})) return this;
    return outer_ ? outer_->refuser() : nullptr;
}

bool audit_xml_scope::admit() { return !current_scope || !current_scope->refuser(); }

namespace {

// The library's message as it may be logged: its first line only (libxml2 appends the
// offending bytes on later lines), each text the error quotes from the input (str1 to str3:
// names, entity names, encodings) shown as "...", other bytes outside printable ASCII as "?",
// at most 200 characters.
std::string xml_error_text(const xmlError *err)
{
    std::string msg = err->message ? err->message : "";
    // A quoted text counts where it stands as a word of its own: a one-letter element name must
    // not take the letters out of the library's words. A ':' bounds a word, since the library
    // writes a prefixed name from its two parts ("p:Name", "xmlns:p:").
    auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    };
    for (const char *quoted : {err->str1, err->str2, err->str3}) {
        if (!quoted || !*quoted) continue;
        size_t n = strlen(quoted);
        for (size_t at = msg.find(quoted); at != std::string::npos; at = msg.find(quoted, at + 1)) {
            bool starts = at == 0 || !word_char(msg[at - 1]);
            bool ends = at + n == msg.size() || !word_char(msg[at + n]);
            if (starts && ends) msg.replace(at, n, "...");
        }
    }
    msg = msg.substr(0, msg.find('\n'));
    for (char &c : msg)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    if (msg.size() > 200) msg.resize(200);
    return msg;
}

// A parse whose caller asked for silence (XML_PARSE_NOERROR, XML_PARSE_NOWARNING: a report read
// in recover mode, the HTML laid out as PDF) stays silent here too.
bool silenced(const xmlError *err)
{
    switch (err->domain) {
    case XML_FROM_PARSER:
    case XML_FROM_HTML:
    case XML_FROM_NAMESPACE:
    case XML_FROM_DTD:
    case XML_FROM_IO:
        break;
    default:
        return false;
    }
    auto *ctxt = static_cast<xmlParserCtxtPtr>(err->ctxt);
    if (!ctxt) return false;
    int quiet = err->level == XML_ERR_WARNING ? XML_PARSE_NOWARNING : XML_PARSE_NOERROR;
    return (ctxt->options & quiet) != 0;
}

void xml_structured_error(void *, xmlErrorPtr err)
{
    if (err && !silenced(err)) audit_xml_log_error(nullptr, err);
}

// Generic messages come as printf fragments whose arguments may be input: only the fragment's
// format is logged, which says what kind of message it was.
void xml_generic_error(void *, const char *fmt, ...)
{
    std::string text = fmt ? fmt : "";
    text = text.substr(0, text.find('\n'));
    if (text.empty() || !audit_xml_scope::admit()) return;
    AUDIT_LOG(4, "libxml2: %s", text.c_str());
}

void xslt_generic_error(void *, const char *fmt, ...)
{
    std::string text = fmt ? fmt : "";
    text = text.substr(0, text.find('\n'));
    if (text.empty() || !audit_xml_scope::admit()) return;
    AUDIT_LOG(4, "libxslt: %s", text.c_str());
}

} // namespace

void audit_xml_log_error(void *who, xmlErrorPtr err)
{
    if (!err || !audit_xml_scope::admit()) return;
    const char *lead = who ? static_cast<const char *>(who) : "libxml2";
    int level = err->level == XML_ERR_WARNING ? 0 : 4;
    AUDIT_LOG(level, "%s: %s:%d: %s", lead, err->file ? err->file : "(no file)", err->line,
              xml_error_text(err).c_str());
}

void audit_xml_log_errors()
{
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, xml_structured_error);
    xmlSetGenericErrorFunc(nullptr, xml_generic_error);
    xsltSetGenericErrorFunc(nullptr, xslt_generic_error);
}
