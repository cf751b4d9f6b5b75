// Well-formed report output: names that come from keys or side files are repaired into valid
// XML 1.0 names, and texts lose the characters XML 1.0 cannot carry. Owns the thin writer
// wrappers that every section writer of the report uses for outside names and values.
#pragma once

#include <string>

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
