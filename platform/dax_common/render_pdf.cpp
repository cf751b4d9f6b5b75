// PDF rendering of the HTML page: generate_report_pdf. The page is streamed three times through
// the reader (render_pdf_read.cpp): to size the tables (render_pdf_measure.cpp), to count the
// pages, and to paint them (render_pdf_pages.cpp) on an A4 cairo PDF surface with the report's
// metadata and an outline of its sections. Memory stays that of one page, whatever the report.
#include "render_pdf.h"

#include "dax_common.h"
#include "evmclient.h"
#include "dax_io.h"

#include <cairo-pdf.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#define PDF_LOG(...) evm_log(4, __FILE_NAME__, __LINE__, "generate_report_pdf: " __VA_ARGS__)

namespace {

using cairo_ptr = std::unique_ptr<cairo_t, render::c_free<cairo_destroy>>;
using cairo_surface_ptr = std::unique_ptr<cairo_surface_t, render::c_free<cairo_surface_destroy>>;
using font_options_ptr =
    std::unique_ptr<cairo_font_options_t, render::c_free<cairo_font_options_destroy>>;

// Cairo hands its output over in many small pieces; they reach the file in blocks.
struct pdf_sink {
    int fd = -1;
    bool failed = false;
    std::string buf;

    bool put(const unsigned char *data, size_t length) {
        return dax_write_all(fd, data, length) == 0;
    }

    bool flush() {
        bool ok = put(reinterpret_cast<const unsigned char *>(buf.data()), buf.size());
        buf.clear();
        return ok;
    }
};

constexpr size_t SINK_BLOCK = 256 * 1024;

cairo_status_t write_to_sink(void *closure, const unsigned char *data, unsigned int length) {
    pdf_sink *sink = static_cast<pdf_sink *>(closure);
    if (sink->failed) return CAIRO_STATUS_WRITE_ERROR;
    if (sink->buf.size() + length > SINK_BLOCK && !sink->flush()) sink->failed = true;
    if (!sink->failed && length >= SINK_BLOCK)
        sink->failed = !sink->put(data, length);
    else if (!sink->failed)
        sink->buf.append(reinterpret_cast<const char *>(data), length);
    return sink->failed ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
}

// One font map for the life of the process, held here rather than as pango's thread default:
// fonts are found and loaded once, and what fontconfig caches stays reachable from it.
PangoFontMap *font_map() {
    static PangoFontMap *map = pango_cairo_font_map_new();
    return map;
}

pdf::context_ptr make_context() {
    // Unhinted metrics at 72 dpi: one unit is one point, and every pass measures alike.
    pdf::context_ptr ctx(pango_font_map_create_context(font_map()));
    if (!ctx) return ctx;
    font_options_ptr opts(cairo_font_options_create());
    cairo_font_options_set_hint_style(opts.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(ctx.get(), opts.get());
    pango_cairo_context_set_resolution(ctx.get(), 72.0);
    pango_context_set_round_glyph_positions(ctx.get(), FALSE);
    // A paragraph marked dir="ltr" is set left to right whatever it starts with.
    pango_context_set_base_dir(ctx.get(), PANGO_DIRECTION_LTR);
    return ctx;
}

std::string valid_utf8(const std::string &s, size_t max) {
    char *v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(strnlen(s.c_str(), s.size())));
    std::string out(v);
    g_free(v);
    for (char &c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (out.size() > max)
        out.resize(static_cast<size_t>(g_utf8_find_prev_char(out.c_str(), out.c_str() + max) -
                                       out.c_str()));
    return out;
}

// A report of more than a few pages prints its contents after the summary (the entries the
// counting pass kept: every section and subsection where there is room, else the sections).
void plan_contents(pdf::doc_plan &plan, int pages) {
    auto &c = plan.contents;
    auto first = std::find_if(c.begin(), c.end(), [](auto &e) { return e.after_summary; });
    if (pages <= pdf::CONTENTS_FROM_PAGES || first == c.end() || first->level != 2) {
        c.clear();
        return;
    }
    plan.contents_pages =
        static_cast<int>((c.size() + pdf::CONTENTS_PER_PAGE - 1) / pdf::CONTENTS_PER_PAGE);
}

} // namespace

extern "C" int generate_report_pdf(const char *html_path, const char *pdf_path) {
    if (!html_path || !pdf_path) {
        PDF_LOG("missing path");
        return -1;
    }
    if (access(html_path, R_OK) != 0) {
        PDF_LOG("cannot read '%s': %s", html_path, strerror(errno));
        return -1;
    }
    pdf::context_ptr ctx = make_context();
    if (!ctx) {
        PDF_LOG("cannot make a text layout context");
        return -1;
    }
    pdf::text_metrics metrics(ctx.get());
    pdf::doc_plan plan;
    pdf::doc_meta info;
    {
        pdf::page_engine sizing(pdf::pass::plan, ctx.get(), metrics, plan);
        if (pdf::read_html(html_path, sizing) != 0) return -1;
        info = sizing.info;
    }
    pdf::plan_tables(plan.tables);
    if (info.name.empty()) info.name = render::base_name_of(html_path);
    info.name = valid_utf8(info.name, 120);
    info.md5 = valid_utf8(info.md5, 128);
    info.title = valid_utf8(info.title.empty() ? info.name : info.title, 1024);
    info.lang = valid_utf8(info.lang.empty() ? "en" : info.lang, 35);
    info.generator = valid_utf8(info.generator.empty() ? "daxauditd" : info.generator, 256);
    info.subject = valid_utf8(info.subject, 1024);

    int pages = 0;
    {
        pdf::page_engine counting(pdf::pass::count, ctx.get(), metrics, plan);
        if (pdf::read_html(html_path, counting) != 0) return -1;
        pages = counting.finish();
    }
    plan_contents(plan, pages);
    pages += plan.contents_pages;

    render::output_file out(pdf_path);
    int rc = out.open();
    if (rc != 0) {
        PDF_LOG("cannot create a file beside '%s': %s", pdf_path, strerror(-rc));
        return -1;
    }
    pdf_sink sink;
    sink.fd = out.fd();
    sink.buf.reserve(SINK_BLOCK);
    cairo_surface_ptr surface(cairo_pdf_surface_create_for_stream(
        write_to_sink, &sink, pdf::PORTRAIT.w, pdf::PORTRAIT.h));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        PDF_LOG("cannot make a PDF surface: %s",
                cairo_status_to_string(cairo_surface_status(surface.get())));
        return -1;
    }
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, info.title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                   info.generator.c_str());
    if (!info.subject.empty())
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_SUBJECT,
                                       info.subject.c_str());
    {
        cairo_ptr cr(cairo_create(surface.get()));
        pdf::page_engine painting(pdf::pass::paint, ctx.get(), metrics, plan);
        painting.info = info;
        painting.paint_on(surface.get(), cr.get(), pages);
        if (pdf::read_html(html_path, painting) != 0) return -1;
        int drawn = painting.finish();
        cairo_status_t st = cairo_status(cr.get());
        if (st != CAIRO_STATUS_SUCCESS) {
            PDF_LOG("drawing '%s' failed: %s", pdf_path, cairo_status_to_string(st));
            return -1;
        }
        // Both passes take the same decisions; should they ever differ, the footers' page
        // total is off, which is no reason to withhold the rendering.
        if (drawn != pages)
            PDF_LOG("'%s' has %d pages, its footers say %d", pdf_path, drawn, pages);
    }
    cairo_surface_finish(surface.get());
    cairo_status_t st = cairo_surface_status(surface.get());
    if (st != CAIRO_STATUS_SUCCESS) {
        PDF_LOG("writing '%s' failed: %s", pdf_path, cairo_status_to_string(st));
        return -1;
    }
    surface.reset();
    if (!sink.flush()) {
        PDF_LOG("writing '%s' failed: %s", pdf_path, strerror(errno));
        return -1;
    }
    std::string why;
    if (pdf::finish_document(out.fd(), info, plan.link_pages, &why) != 0) {
        PDF_LOG("cannot finish '%s' as a document: %s", pdf_path, why.c_str());
        return -1;
    }
    rc = out.commit();
    if (rc != 0) {
        PDF_LOG("cannot write '%s': %s", pdf_path, strerror(-rc));
        return -1;
    }
    return 0;
}
