// JSON: one string writer and one reader of a single value, for the status file, `daxaudit
// status` and the CLI's --json output.
#pragma once

#include <map>
#include <string>
#include <vector>

// A small JSON reader for the status object (and whatever the CLI reads back).
struct audit_json {
    enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<audit_json> items;            // ARRAY
    std::map<std::string, audit_json> fields; // OBJECT

    // The field name of an object, or a null value when there is none.
    const audit_json &operator[](const std::string &name) const;
};
// Parses one JSON value filling the whole text (white space aside). 0, or -1 with *why.
int audit_json_parse(const std::string &text, audit_json *out, std::string *why = nullptr);
// How a line feed is written in a string: "\u000a" (the status file's form) or "\n" (the form
// of the CLI's --json output). Each output keeps the form it always had; both are JSON.
enum audit_json_line_feed { AUDIT_JSON_LF_UNICODE, AUDIT_JSON_LF_SHORT };
// text as a JSON string, quotes included: control characters escaped, invalid UTF-8 as U+FFFD.
std::string audit_json_string(const std::string &text,
                              audit_json_line_feed line_feed = AUDIT_JSON_LF_UNICODE);
