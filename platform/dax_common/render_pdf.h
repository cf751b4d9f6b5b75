// The PDF renderer's stages and what they hand each other. The reader streams the HTML page
// through libxml2's push parser and hands blocks and table rows, one at a time, to the page
// engine; the engine lays them out and paints them page by page, so only the block or row in
// hand is alive. The page is read three times: once to size every table's columns from its
// content, once to count the pages ("Page n of m"), once to paint.
#pragma once

#include "render_util.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pdf {

using render::c_free;
using font_desc_ptr = std::unique_ptr<PangoFontDescription, c_free<pango_font_description_free>>;
using attr_list_ptr = std::unique_ptr<PangoAttrList, c_free<pango_attr_list_unref>>;
using layout_iter_ptr = std::unique_ptr<PangoLayoutIter, c_free<pango_layout_iter_free>>;
using context_ptr = std::unique_ptr<PangoContext, c_free<g_object_unref>>;
using layout_ptr = std::unique_ptr<PangoLayout, c_free<g_object_unref>>;

// Limits that keep any input finite: structure deeper than MAX_DEPTH is read as plain text; a
// table keeps at most MAX_COLUMNS columns (further cells join the last one); a cell or a
// paragraph keeps at most this many bytes of text, and says how much it left out.
constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_COLUMNS = 24;
constexpr size_t MAX_CELL_BYTES = 64 * 1024;
constexpr size_t MAX_BLOCK_BYTES = 256 * 1024;

// Every text is set in DejaVu; characters it lacks come from the CJK and symbol fonts.
constexpr const char *FONT_FAMILIES = "DejaVu Sans, WenQuanYi Micro Hei, Symbola";
constexpr const char *MONO_FAMILIES = "DejaVu Sans Mono, WenQuanYi Micro Hei Mono, Symbola";

// STYLE_FAIL: a failure (class "fail"), set in dark red.
enum style_bits : uint8_t { STYLE_BOLD = 1, STYLE_ITALIC = 2, STYLE_MONO = 4, STYLE_FAIL = 8 };

struct span {
    uint32_t start, end;
    uint8_t style;
};

// Text with bold/italic/monospace runs; whitespace already collapsed (except in pre).
// The direction a text's paragraph is set in: from its first strong character (auto), or as
// an element's dir attribute says.
enum class text_dir : uint8_t { automatic, ltr, rtl };

struct rich {
    std::string text;
    std::vector<span> spans;
    size_t dropped = 0; // bytes left out beyond the cap
    text_dir dir = text_dir::automatic;
};

void append_text(rich &r, const char *s, size_t len, uint8_t style, bool pre, size_t cap);
void append_break(rich &r, size_t cap);
// Trims, makes the text valid UTF-8 and notes what the cap left out.
void finish_rich(rich &r);

enum class block_kind { heading, paragraph, item, pre, rule, banner };

struct block {
    block_kind kind = block_kind::paragraph;
    int level = 0; // heading level, or list depth (indent) for the others
    std::string marker;
    rich text;
};

enum class table_kind : uint8_t { plain, kv, grid };

struct cell {
    rich text;
    bool header = false;
    bool num = false;
    bool nowrap = false; // a short value kept on one line where the page allows, like a token
    bool fail = false;   // a failure (class "fail"): a light background, its text in dark red
    uint8_t span = 1;    // columns the cell covers (colspan)
};

// What the page's head says about the report.
struct doc_meta {
    std::string title, name, md5, generator, subject, lang;
};

class page_engine;

// Adds to the PDF that cairo drew into fd (open for reading and writing) what cairo cannot
// write: language, outline shown on opening, tagged mark, XMP metadata, sRGB output intent and
// a file identifier. 0, or -1 with the reason in why.
// Link annotations on link_pages (numbered from 1) are marked printable, as archives ask.
int finish_document(int fd, const doc_meta &meta, const std::vector<int> &link_pages,
                    std::string *why);
// The ICC profile of sRGB, built from the standard's parameters.
std::string srgb_icc_profile();

// Streams the HTML file into the engine. 0, or -1 when the file cannot be read (logged).
int read_html(const char *path, page_engine &engine);

// Widths of texts from per-character advances, measured once per font: enough to size
// columns and to know that a value stands on one line without shaping it.
class text_metrics {
  public:
    explicit text_metrics(PangoContext *ctx);
    // Width at `points` of the text's widest line and of its widest token (a run without
    // blanks), in the regular or the bold cell font.
    // A monospaced text counts the monospace advance for its ASCII characters.
    void widths(std::string_view text, bool bold, double points, double *line, double *token,
                bool mono = false);
    double width(const char *s, size_t n, bool bold, double points, bool mono = false);
    // Places line ends so that every line fits `width` at `points`: at blanks, never inside a
    // token that fits a line; a wider token breaks after / - _ . where it can, else where
    // the line is full. Pango's own breaking is not used: it splits tokens at hyphens and
    // slashes, and its cost grows with the square of a long word. Returns the line count.
    int wrap(rich &r, double width, double points, bool bold, bool mono);
    // Height of one line of cell text at `points`, and its baseline below the line's top.
    double line_height(double points) const { return line_h_ * points / REF_POINTS; }
    double baseline(double points) const { return baseline_ * points / REF_POINTS; }
    // Advance of an ASCII character, as the widths above count it.
    double ascii_advance(int font, unsigned char c, double points) const {
        if (font == FONT_MONO) return mono_adv_ * points / REF_POINTS;
        return adv_[font ? 1 : 0].ascii[c & 0x7F] * points / REF_POINTS;
    }

    // The cell font at a size as a cairo font with the glyphs of the ASCII characters: rows of
    // plain ASCII values are drawn from it directly, without shaping each row again.
    struct glyph_font {
        cairo_scaled_font_t *scaled = nullptr; // owned by font
        unsigned long glyph[128] = {};
        bool ok = false;
    };
    // font: FONT_REGULAR, FONT_BOLD or FONT_MONO.
    const glyph_font &ascii_font(int font, double points);

    static constexpr int FONT_REGULAR = 0, FONT_BOLD = 1, FONT_MONO = 2;
    static constexpr double REF_POINTS = 8.0;

  private:
    struct advances {
        double ascii[128] = {};
        std::unordered_map<uint32_t, double> other;
    };
    PangoContext *ctx_;
    font_desc_ptr fonts_[3];
    advances adv_[2];
    double mono_adv_ = 0; // every ASCII character of the monospace font, at REF_POINTS
    layout_ptr probe_;
    double line_h_ = 0, baseline_ = 0;
    struct loaded {
        std::unique_ptr<PangoFont, c_free<g_object_unref>> font;
        glyph_font g;
    };
    std::unordered_map<int, loaded> glyph_fonts_;
    double advance(int font, uint32_t ch);
};

} // namespace pdf

namespace pdf {

enum class pass : uint8_t { plan, count, paint };

// A table's columns as the first pass measured them, and how it is set.
struct table_plan {
    table_kind kind = table_kind::plain;
    int level = 0;
    size_t ncols = 0;
    size_t nhead = 0;                // leading header rows
    std::vector<double> line, token; // widest line and token per column, at REF_POINTS
    std::vector<std::string> labels; // the first header row, for stacked records
    double label_w = 0;              // widest of those labels, bold, at REF_POINTS
    size_t rows = 0;

    enum class mode : uint8_t { portrait, landscape, stacked } how = mode::portrait;
    double points = text_metrics::REF_POINTS;
    std::vector<double> widths; // column widths in points (stacked: label, value)
};

// Page geometry: A4 in points, portrait or landscape.
struct page_box {
    double w, h;
    static constexpr double MARGIN_X = 42.5, MARGIN_TOP = 42.5, MARGIN_BOTTOM = 56.0;
    double content_w() const { return w - 2 * MARGIN_X; }
    double bottom() const { return h - MARGIN_BOTTOM; }
};
constexpr page_box PORTRAIT{595.276, 841.89};
constexpr page_box LANDSCAPE{841.89, 595.276};

// What the first pass learns for the others: each table's columns, and for each heading the
// table that follows it at once (-1 when none), so a heading goes with a landscape table.
// A printed contents entry: a section (h2) or a drive or destination (h3), and its page.
struct contents_entry {
    std::string title;
    int level = 2;
    int page = 0;
    int id = 0;                 // the heading's number among the h2 and h3 headings
    bool after_summary = false; // moves on by the contents' own pages
};

struct doc_plan {
    std::vector<table_plan> tables;
    std::vector<int> heading_table;
    std::vector<uint8_t> heading_then_heading; // per heading: another heading follows at once
    bool incomplete = false;
    // Gathered by the counting pass; a long report prints them after its summary.
    std::vector<contents_entry> contents;
    int contents_pages = 0;
    std::vector<int> link_pages; // pages the painting pass put links on, from 1
};

// Contents entries per printed page, each one line of CONTENTS_STEP points.
constexpr int CONTENTS_PER_PAGE = 48;
constexpr double CONTENTS_STEP = 14.0;
// A report longer than this many pages gets a printed contents page, of at most 20 pages.
constexpr int CONTENTS_FROM_PAGES = 20;
constexpr size_t MAX_CONTENTS = CONTENTS_PER_PAGE * 20;

// Decides each table's setting from what the plan pass measured.
void plan_tables(std::vector<table_plan> &plans);

class page_engine {
  public:
    page_engine(pass p, PangoContext *ctx, text_metrics &metrics, doc_plan &plan);
    ~page_engine();
    page_engine(const page_engine &) = delete;
    page_engine &operator=(const page_engine &) = delete;

    // The paint pass draws on this surface; the footers say "of total".
    void paint_on(cairo_surface_t *surface, cairo_t *cr, int total);

    // Events from the reader, in document order.
    void meta(const char *name, const char *content);
    void title(const std::string &text);
    void put_block(block &b);
    void table_begin(table_kind kind, int level);
    void table_row(std::vector<cell> &cells, bool head);
    void table_end();
    // The page holds the banner of a report that was never ended: every footer says so.
    void mark_incomplete();
    // The report's summary has ended: the next section starts a new page.
    void summary_end();
    // A subsection (level 3) or a record (level 4) has ended: later pages no longer name it.
    void part_end(int level);
    // Ends the last page; returns the number of pages.
    int finish();

    doc_meta info;

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace pdf
