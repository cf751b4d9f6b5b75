// The HTML renderer's pieces shared by its two ways of writing a page: the whole report's tree
// through the stylesheet at once, or a large report in parts (render_html_parts.cpp).
#pragma once

#include "render_util.h"

#include <libxslt/xsltInternals.h>

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace render {

// The namespace of the stylesheet's extension functions for local time, in the zone rules of
// the renderer's zone (TZ, else /etc/localtime):
//   t:local(utc)  "YYYY-MM-DDThh:mm:ssZ" as "YYYY-MM-DDThh:mm:ss+hh:mm|ABBR" at that instant,
//                 or "" when utc is not in that form
//   t:zone()      the zone's name ("Europe/Berlin"), or "" when it cannot be told
inline constexpr char time_ns[] = "urn:daxauditd:time";
// And for text:
//   x:has-rtl(s)  whether s holds a right-to-left letter (Hebrew, Arabic, Syriac, Thaana, N'Ko
//                 and the other scripts written right to left)
inline constexpr char text_ns[] = "urn:daxauditd:text";

// When a report is rendered in parts, and how.
struct html_limits {
    // A report file at least this large is rendered in parts. The whole tree of a report costs
    // up to 70 times its size (bad-sector lines, through the grid's runs): below this it stays
    // under what the parts of any report take.
    off_t parts_from_bytes = 256 << 10;
    size_t spool_from_rows = 2000;    // a run of more records than this is left out of its tree
    size_t batch_rows = 2000;         // and rendered this many rows at a time
};

// The stylesheet's parameters for one page, quoted as XPath expressions.
struct page_params {
    std::string report_name, signature_state, signature_md5, signature_key_sha256, report_state,
        report_time, generator_version, generator_revision, generator_build_date, render_part;
    // A null-terminated name/value array for libxslt; valid while this object lives unchanged.
    const char **get();

  private:
    const char *array_[21] = {};
};

// Opens the page's file; false after one log line.
bool open_output(output_file &out);

// Runs the stylesheet over doc; the result, or null after one log line naming what. The
// transformation has the functions of time_ns and text_ns.
xml_doc_ptr apply_stylesheet(xsltStylesheet *style, xmlDoc *doc, const char **params,
                             const char *what);

// Writes the page of the report at xml_path to out (opened here) in parts. 0 when written; 1 when
// the report cannot be rendered in parts (the stylesheet does not offer it, or the report is not
// well-formed) and nothing was written; -1 on failure, logged.
int write_html_in_parts(xsltStylesheet *style, page_params &params, const char *xml_path,
                        output_file &out, const html_limits &limits);

// generate_report_html with the given limits.
int report_html(const char *xslt_path, const char *xml_path, const char *html_path,
                const html_limits &limits);

} // namespace render
