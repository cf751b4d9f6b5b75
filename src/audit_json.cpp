// The one JSON writer and reader of the tree: strings written for the status file and the
// CLI's --json output, and a small reader of one JSON value (the status object, read back by
// `daxaudit status`).
#include "audit_json.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

std::string audit_json_string(const std::string &text, audit_json_line_feed line_feed)
{
    // Names and paths come from events: bytes that are not UTF-8 become U+FFFD.
    char *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = "\"";
    for (const char *p = valid; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n' && line_feed == AUDIT_JSON_LF_SHORT) {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    g_free(valid);
    return out + "\"";
}

const audit_json &audit_json::operator[](const std::string &name) const
{
    static const audit_json none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
}

namespace {

struct json_reader {
    const std::string &s;
    size_t i = 0;
    std::string why;
    int depth = 0;

    void space()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool fail(const char *what)
    {
        if (why.empty()) why = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    bool literal(const char *word)
    {
        size_t n = strlen(word);
        if (s.compare(i, n, word) != 0) return fail("unknown word");
        i += n;
        return true;
    }
    static void put_utf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool hex4(unsigned *cp)
    {
        if (i + 4 > s.size()) return fail("short \\u escape");
        *cp = 0;
        for (int k = 0; k < 4; k++) {
            int v = g_ascii_xdigit_value(s[i++]);
            if (v < 0) return fail("bad \\u escape");
            *cp = *cp << 4 | static_cast<unsigned>(v);
        }
        return true;
    }
    bool string(std::string *out)
    {
        i++; // the opening quote
        while (i < s.size() && s[i] != '"') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return fail("control character in a string");
            if (c != '\\') {
                *out += s[i++];
                continue;
            }
            if (++i >= s.size()) break;
            char e = s[i++];
            switch (e) {
            case '"': case '\\': case '/': *out += e; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xd800 && cp < 0xdc00 && s.compare(i, 2, "\\u") == 0) {
                    unsigned low = 0;
                    i += 2;
                    if (!hex4(&low)) return false;
                    if (low < 0xdc00 || low >= 0xe000) return fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                } else if (cp >= 0xd800 && cp < 0xe000) {
                    cp = 0xfffd;
                }
                put_utf8(*out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        i++;
        return true;
    }
    bool value(audit_json *v)
    {
        space();
        if (i >= s.size()) return fail("value expected");
        if (++depth > 64) return fail("nested too deeply");
        bool ok = true;
        char c = s[i];
        if (c == '{') {
            v->kind = audit_json::OBJECT;
            i++;
            space();
            if (i < s.size() && s[i] == '}') {
                i++;
            } else {
                for (;;) {
                    space();
                    std::string name;
                    if (i >= s.size() || s[i] != '"') { ok = fail("field name expected"); break; }
                    if (!(ok = string(&name))) break;
                    space();
                    if (i >= s.size() || s[i] != ':') { ok = fail("':' expected"); break; }
                    i++;
                    if (!(ok = value(&v->fields[name]))) break;
                    space();
                    if (i < s.size() && s[i] == ',') { i++; continue; }
                    if (i < s.size() && s[i] == '}') { i++; break; }
                    ok = fail("',' or '}' expected");
                    break;
                }
            }
        } else if (c == '[') {
            v->kind = audit_json::ARRAY;
            i++;
            space();
            if (i < s.size() && s[i] == ']') {
                i++;
            } else {
                for (;;) {
                    v->items.emplace_back();
                    if (!(ok = value(&v->items.back()))) break;
                    space();
                    if (i < s.size() && s[i] == ',') { i++; continue; }
                    if (i < s.size() && s[i] == ']') { i++; break; }
                    ok = fail("',' or ']' expected");
                    break;
                }
            }
        } else if (c == '"') {
            v->kind = audit_json::STRING;
            ok = string(&v->text);
        } else if (c == 't' || c == 'f') {
            v->kind = audit_json::BOOL;
            v->boolean = c == 't';
            ok = literal(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            v->kind = audit_json::NUL;
            ok = literal("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = audit_json::NUMBER;
            const char *start = s.c_str() + i;
            char *end = nullptr;
            v->number = g_ascii_strtod(start, &end);
            if (end == start || !std::isfinite(v->number)) ok = fail("bad number");
            else i += static_cast<size_t>(end - start);
        } else {
            ok = fail("value expected");
        }
        depth--;
        return ok;
    }
};

} // namespace

int audit_json_parse(const std::string &text, audit_json *out, std::string *why)
{
    json_reader r{text, 0, {}, 0};
    audit_json v;
    bool ok = r.value(&v);
    if (ok) {
        r.space();
        if (r.i != text.size()) ok = r.fail("text after the value");
    }
    if (!ok) {
        if (why) *why = r.why;
        return -1;
    }
    *out = std::move(v);
    return 0;
}
