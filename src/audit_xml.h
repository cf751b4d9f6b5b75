// Well-formed report output: names that come from keys or side files are repaired into valid
// XML 1.0 names, and texts lose the characters XML 1.0 cannot carry. Owns the thin writer
// wrappers that every section writer of the report uses for outside names and values.
#pragma once

#include <cstdint>
#include <string>

#include "dax_log_limit.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlwriter.h>

// A valid XML 1.0 name for name: each disallowed ASCII character (and ':', so that the report
// stays namespace-clean) becomes "_", a code point that may not appear in a name becomes "_",
// and "_" is put in front when the first character may not start a name. The empty name stays
// empty (the writer refuses it). Returns name itself when it is already valid (no copy), else
// buf's text.
const char *audit_xml_name(const char *name, std::string &buf);

// text with every character XML 1.0 cannot carry (control characters other than tab, newline
// and carriage return, invalid UTF-8, U+FFFE and U+FFFF) replaced by U+FFFD. Returns text
// itself when it is clean (no copy), else buf's text.
const char *audit_xml_text(const char *text, std::string &buf);

// libxml2 writer calls with the name repaired and the value cleaned; the libxml2 result (< 0
// on refusal).
int audit_xml_start_element(xmlTextWriterPtr writer, const char *name);
int audit_xml_write_attribute(xmlTextWriterPtr writer, const char *name, const char *value);
int audit_xml_write_element(xmlTextWriterPtr writer, const char *name, const char *content);

// The report's own record elements (groups, sections and their records): started or ended with
// the document writer's failure texts logged. 0, or -1 after a writer refusal.
int audit_report_start_record(xmlTextWriterPtr writer, const char *name);
int audit_report_end_record(xmlTextWriterPtr writer);

// libxml2's and libxslt's own messages go through the log instead of standard error: one line
// per error with the file, the line and the library's message, and never bytes of the input
// (a side file may be any file, and its first line must not reach the journal). Installed once
// per process that parses, writes or transforms XML, before the first such call.
void audit_xml_log_errors();
// The same line for one error of a reader or parser context that has a handler of its own
// (xmlStructuredErrorFunc shape); who, if not null, is the text that leads the line.
void audit_xml_log_error(void *who, xmlErrorPtr err);

// The library's messages about one document (a side file; a report with its renderings), which
// its input can make by the hundred thousand: the first shown are logged, the rest counted and
// said in one line "<who>: N more libxml2 messages about '<what>' suppressed" when the scope
// ends. Scopes nest on their thread: a message counts against each open scope, so a report
// logs a bounded number however many side files it merges.
class audit_xml_scope {
  public:
    audit_xml_scope(const char *who, const char *what, unsigned shown);
    ~audit_xml_scope();
    audit_xml_scope(const audit_xml_scope &) = delete;
    audit_xml_scope &operator=(const audit_xml_scope &) = delete;

    // Whether a message of the innermost scope open on this thread is logged (true with none).
    static bool admit();

  private:
    // The scope, this one or one around it, that holds one more line back (and counts it);
    // null when every one lets it through.
    audit_xml_scope *refuser();

    const char *who_;
    std::string what_;
    // One interval that lasts as long as the scope.
    dax_log_limit<1> limit_;
    audit_xml_scope *outer_;
};

// Messages of one side file, and of one report with its side files and renderings.
constexpr unsigned AUDIT_XML_FILE_MESSAGES = 10;
constexpr unsigned AUDIT_XML_REPORT_MESSAGES = 50;
