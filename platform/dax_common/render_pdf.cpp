// PDF rendering of the HTML page: parses the HTML with libxml2's HTML parser into a flat list
// of blocks (headings, paragraphs, list items, preformatted text, rules, tables) and lays them
// out with pango on an A4 cairo PDF surface. Owns generate_report_pdf. Any HTML is accepted;
// what is not supported is shown as plain text or left out, never looped on.
#include "dax_common.h"
#include "evmclient.h"
#include "render_util.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <libxml/HTMLparser.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define PDF_LOG(...) evm_log(4, __FILE_NAME__, __LINE__, "generate_report_pdf: " __VA_ARGS__)

namespace {

using render::c_free;
using font_desc_ptr = std::unique_ptr<PangoFontDescription, c_free<pango_font_description_free>>;
using cairo_ptr = std::unique_ptr<cairo_t, c_free<cairo_destroy>>;
using cairo_surface_ptr = std::unique_ptr<cairo_surface_t, c_free<cairo_surface_destroy>>;
using font_options_ptr = std::unique_ptr<cairo_font_options_t, c_free<cairo_font_options_destroy>>;
using tab_array_ptr = std::unique_ptr<PangoTabArray, c_free<pango_tab_array_free>>;
using attr_list_ptr = std::unique_ptr<PangoAttrList, c_free<pango_attr_list_unref>>;
using layout_iter_ptr = std::unique_ptr<PangoLayoutIter, c_free<pango_layout_iter_free>>;
void g_object_release(void *p) { g_object_unref(p); }
using context_ptr = std::unique_ptr<PangoContext, c_free<g_object_release>>;
using layout_ptr = std::unique_ptr<PangoLayout, c_free<g_object_release>>;

// Limits that keep any input finite: structure deeper than this is read as plain text; a
// table keeps at most MAX_COLUMNS columns (further cells join the last one); a cell or a
// paragraph keeps at most this many bytes of text, and says how much it left out.
constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_COLUMNS = 24;
constexpr size_t MAX_CELL_BYTES = 64 * 1024;
constexpr size_t MAX_BLOCK_BYTES = 256 * 1024;
// Pango's line breaking takes time that grows with the square of a word's length; a run of
// text without a blank gets a line end after this many bytes. Wrapping breaks such a run
// inside a cell or a line anyway, so the page shows the same characters.
constexpr size_t MAX_RUN_BYTES = 512;

// A4 in points, and the page furniture.
constexpr double PAGE_W = 595.276, PAGE_H = 841.89;
constexpr double MARGIN_X = 42.5, MARGIN_TOP = 42.5, MARGIN_BOTTOM = 56.0;
constexpr double CONTENT_W = PAGE_W - 2 * MARGIN_X;
constexpr double BOTTOM = PAGE_H - MARGIN_BOTTOM;
constexpr double CELL_PAD = 2.5;
constexpr double LIST_INDENT = 14.0;
constexpr double MARKER_HANG = 12.0;
constexpr double CELL_SLACK = 2 * CELL_PAD + 2.0; // padding and rounding around a cell's text

enum style_bits : uint8_t { STYLE_BOLD = 1, STYLE_ITALIC = 2, STYLE_MONO = 4 };

struct span {
    uint32_t start, end;
    uint8_t style;
};

// Text with bold/italic/monospace runs; whitespace already collapsed (except in pre).
struct rich {
    std::string text;
    std::vector<span> spans;
    size_t dropped = 0; // bytes left out beyond the cap
    size_t run = 0;     // bytes since the last blank or line end
};

enum class block_kind { heading, paragraph, item, pre, rule, table };

struct table_model {
    std::vector<std::vector<rich>> rows;
    std::vector<uint8_t> is_header;
    size_t ncols = 0;
    size_t nhead = 0; // leading header rows, repeated after a page break
};

struct block {
    block_kind kind = block_kind::paragraph;
    int level = 0; // heading level, or list depth (indent) for paragraphs and items
    std::string marker;
    rich text;
    std::unique_ptr<table_model> table;
};

bool name_is(const xmlNode *n, const char *name)
{
    return n->name && strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

bool name_in(const xmlNode *n, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (name_is(n, name)) return true;
    return false;
}

int heading_level(const xmlNode *n)
{
    const char *s = reinterpret_cast<const char *>(n->name);
    if (s && s[0] == 'h' && s[1] >= '1' && s[1] <= '6' && s[2] == '\0') return s[1] - '0';
    return 0;
}

bool is_skipped(const xmlNode *n)
{
    return name_in(n, {"head", "script", "style", "template", "noscript", "title", "object", "iframe",
                       "svg", "math", "select", "button", "input", "textarea"});
}

bool is_block(const xmlNode *n)
{
    return heading_level(n) ||
           name_in(n, {"p", "div", "section", "article", "header", "footer", "main", "nav", "aside", "body",
                       "html", "blockquote", "center", "address", "figure", "figcaption", "form",
                       "fieldset", "legend", "dl", "dt", "dd", "details", "summary", "ul", "ol", "li",
                       "table", "pre", "hr", "caption", "tr", "td", "th", "thead", "tbody", "tfoot", "menu",
                       "dir", "listing", "xmp", "plaintext"});
}

uint8_t inline_style(const xmlNode *n)
{
    if (name_in(n, {"b", "strong", "th"})) return STYLE_BOLD;
    if (name_in(n, {"i", "em", "cite", "var", "dfn"})) return STYLE_ITALIC;
    if (name_in(n, {"code", "tt", "kbd", "samp"})) return STYLE_MONO;
    return 0;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
size_t utf8_cut(const char *s, size_t n)
{
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    return n;
}

void append_text(rich &r, const char *s, size_t len, uint8_t style, bool pre, size_t cap)
{
    size_t start = r.text.size();
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        if (!pre && ws) {
            if (r.text.empty() || r.text.back() == ' ' || r.text.back() == '\n') continue;
            c = ' ';
        }
        if (c == ' ' || c == '\n') {
            r.run = 0;
        } else if (r.run >= MAX_RUN_BYTES && (static_cast<unsigned char>(c) & 0xC0) != 0x80 && r.text.size() < cap) {
            r.text.push_back('\n');
            r.run = 0;
        }
        if (r.text.size() >= cap) {
            // Never end on a partial UTF-8 sequence: drop the whole character that was cut.
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
                while (r.text.size() > start && (static_cast<unsigned char>(r.text.back()) & 0xC0) == 0x80)
                    r.text.pop_back();
                if (r.text.size() > start) r.text.pop_back();
            }
            r.dropped += len - i;
            break;
        }
        r.text.push_back(c);
        r.run++;
    }
    if (style && r.text.size() > start)
        r.spans.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(r.text.size()), style});
}

void append_break(rich &r, size_t cap)
{
    while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
    if (!r.text.empty() && r.text.back() != '\n' && r.text.size() < cap) r.text.push_back('\n');
    r.run = 0;
}

void finish_rich(rich &r)
{
    while (!r.text.empty() && (r.text.back() == ' ' || r.text.back() == '\n')) r.text.pop_back();
    for (span &s : r.spans) {
        s.end = std::min<uint32_t>(s.end, static_cast<uint32_t>(r.text.size()));
        s.start = std::min(s.start, s.end);
    }
    if (r.dropped) {
        char note[96];
        snprintf(note, sizeof note, " [%zu more bytes not shown]", r.dropped);
        r.text += note;
    }
}

void append_node_text(rich &r, const xmlNode *n, uint8_t style, bool pre, size_t cap)
{
    // xmlNodeGetContent walks the subtree without recursion, whatever its depth.
    xmlChar *content = xmlNodeGetContent(n);
    if (!content) return;
    append_text(r, reinterpret_cast<const char *>(content), strlen(reinterpret_cast<const char *>(content)), style,
                pre, cap);
    xmlFree(content);
}

// Everything inside n as one run of text; blocks inside become line breaks.
void gather_inline(rich &r, const xmlNode *n, uint8_t style, bool pre, size_t cap, int depth)
{
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content)
                append_text(r, reinterpret_cast<const char *>(c->content),
                            strlen(reinterpret_cast<const char *>(c->content)), style, pre, cap);
            continue;
        }
        if (c->type != XML_ELEMENT_NODE || is_skipped(c)) continue;
        if (name_is(c, "br")) {
            if (r.text.size() < cap) r.text.push_back('\n');
            r.run = 0;
            continue;
        }
        uint8_t st = style | inline_style(c);
        bool blk = is_block(c);
        if (blk) append_break(r, cap);
        if (name_in(c, {"td", "th"}) && !r.text.empty() && r.text.back() != '\n') append_text(r, " ", 1, 0, false, cap);
        if (depth >= MAX_DEPTH)
            append_node_text(r, c, st, pre, cap);
        else
            gather_inline(r, c, st, pre || name_is(c, "pre"), cap, depth + 1);
        if (blk) append_break(r, cap);
    }
}

class builder {
  public:
    std::vector<block> blocks;
    std::string title;

    void document(xmlDoc *doc)
    {
        xmlNode *root = xmlDocGetRootElement(doc);
        if (!root) return;
        find_title(root);
        walk(root, 0);
        flush();
    }

  private:
    rich pending_;
    std::string pending_marker_;
    bool pending_item_ = false;
    int list_depth_ = 0;

    void find_title(xmlNode *root)
    {
        // The title sits in head, a child of html; look no further than two levels down.
        for (xmlNode *a = root; a; a = a->next) {
            if (a->type != XML_ELEMENT_NODE) continue;
            if (name_is(a, "title")) {
                rich t;
                append_node_text(t, a, 0, false, 1024);
                finish_rich(t);
                title = t.text;
                return;
            }
            for (xmlNode *b = a->children; b; b = b->next) {
                if (b->type != XML_ELEMENT_NODE) continue;
                if (name_is(b, "title")) return find_title(b);
                for (xmlNode *c = b->children; c; c = c->next)
                    if (c->type == XML_ELEMENT_NODE && name_is(c, "title")) return find_title(c);
            }
        }
    }

    void flush()
    {
        finish_rich(pending_);
        if (!pending_.text.empty() || pending_item_) {
            block b;
            b.kind = pending_item_ ? block_kind::item : block_kind::paragraph;
            b.level = list_depth_;
            b.marker = std::move(pending_marker_);
            b.text = std::move(pending_);
            blocks.push_back(std::move(b));
        }
        pending_ = rich();
        pending_marker_.clear();
        pending_item_ = false;
    }

    void push(block_kind kind, int level, rich text)
    {
        finish_rich(text);
        block b;
        b.kind = kind;
        b.level = level;
        b.text = std::move(text);
        blocks.push_back(std::move(b));
    }

    void walk(const xmlNode *n, int depth)
    {
        int ordinal = 0;
        for (const xmlNode *c = n->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                if (c->content)
                    append_text(pending_, reinterpret_cast<const char *>(c->content),
                                strlen(reinterpret_cast<const char *>(c->content)), 0, false, MAX_BLOCK_BYTES);
                continue;
            }
            if (c->type != XML_ELEMENT_NODE || is_skipped(c)) continue;
            if (depth >= MAX_DEPTH) {
                append_node_text(pending_, c, 0, false, MAX_BLOCK_BYTES);
                continue;
            }
            if (int h = heading_level(c)) {
                flush();
                rich t;
                gather_inline(t, c, STYLE_BOLD, false, MAX_BLOCK_BYTES, depth + 1);
                push(block_kind::heading, h, std::move(t));
            } else if (name_in(c, {"ul", "ol", "menu", "dir"})) {
                flush();
                list_depth_ = std::min(list_depth_ + 1, 8);
                walk(c, depth + 1);
                flush();
                list_depth_--;
                if (list_depth_ < 0) list_depth_ = 0;
            } else if (name_is(c, "li")) {
                flush();
                ordinal++;
                pending_item_ = true;
                if (n && name_is(n, "ol"))
                    pending_marker_ = std::to_string(ordinal) + ".";
                else
                    pending_marker_ = "\xE2\x80\xA2"; // bullet
                walk(c, depth + 1);
                flush();
            } else if (name_is(c, "table")) {
                flush();
                table(c, depth + 1);
            } else if (name_in(c, {"pre", "listing", "xmp", "plaintext"})) {
                flush();
                rich t;
                gather_inline(t, c, STYLE_MONO, true, MAX_BLOCK_BYTES, depth + 1);
                push(block_kind::pre, list_depth_, std::move(t));
            } else if (name_is(c, "hr")) {
                flush();
                push(block_kind::rule, 0, rich());
            } else if (name_is(c, "br")) {
                append_break(pending_, MAX_BLOCK_BYTES);
            } else if (is_block(c)) {
                flush();
                walk(c, depth + 1);
                flush();
            } else {
                gather_inline(pending_, c, inline_style(c), false, MAX_BLOCK_BYTES, depth + 1);
            }
        }
    }

    void row(table_model &t, const xmlNode *tr, bool in_head, int depth)
    {
        std::vector<rich> cells;
        bool all_th = true;
        for (const xmlNode *c = tr->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !name_in(c, {"td", "th"})) continue;
            if (!name_is(c, "th")) all_th = false;
            rich cell;
            gather_inline(cell, c, name_is(c, "th") ? STYLE_BOLD : 0, false, MAX_CELL_BYTES, depth + 1);
            finish_rich(cell);
            if (cells.size() < MAX_COLUMNS) {
                cells.push_back(std::move(cell));
            } else if (cells.back().text.size() < MAX_CELL_BYTES) {
                // Join surplus cells to the last column rather than drop them.
                cells.back().text += " | ";
                cells.back().text += cell.text;
                if (cells.back().text.size() > MAX_CELL_BYTES)
                    cells.back().text.resize(utf8_cut(cells.back().text.c_str(), MAX_CELL_BYTES));
            }
        }
        if (cells.empty()) return;
        bool header = in_head || all_th;
        if (header && t.nhead == t.rows.size()) t.nhead++;
        t.ncols = std::max(t.ncols, cells.size());
        t.rows.push_back(std::move(cells));
        t.is_header.push_back(header);
    }

    void table(const xmlNode *n, int depth)
    {
        auto t = std::make_unique<table_model>();
        for (const xmlNode *c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (name_is(c, "caption")) {
                rich cap;
                gather_inline(cap, c, STYLE_BOLD, false, MAX_BLOCK_BYTES, depth + 1);
                push(block_kind::paragraph, list_depth_, std::move(cap));
            } else if (name_is(c, "tr")) {
                row(*t, c, false, depth + 1);
            } else if (name_in(c, {"thead", "tbody", "tfoot"})) {
                for (const xmlNode *r = c->children; r; r = r->next)
                    if (r->type == XML_ELEMENT_NODE && name_is(r, "tr")) row(*t, r, name_is(c, "thead"), depth + 2);
            }
        }
        if (t->rows.empty()) return;
        // A table made only of header rows repeats nothing.
        if (t->nhead == t->rows.size()) t->nhead = 0;
        block b;
        b.kind = block_kind::table;
        b.level = list_depth_;
        b.table = std::move(t);
        blocks.push_back(std::move(b));
    }
};

// Lays the blocks out page by page. Run twice: once without a surface to count the pages,
// then drawing, so that the footer can say "Page n of m". Both runs take the same decisions.
class page_engine {
  public:
    page_engine(PangoContext *ctx, cairo_t *cr, int total_pages, const std::string &footer_name)
        : ctx_(ctx), cr_(cr), total_(total_pages), footer_name_(footer_name)
    {
        body_.reset(pango_font_description_from_string("DejaVu Sans 9"));
        mono_.reset(pango_font_description_from_string("DejaVu Sans Mono 8"));
        footer_.reset(pango_font_description_from_string("DejaVu Sans 7.5"));
        plain_attrs_.reset(pango_attr_list_new());
        pango_attr_list_insert(plain_attrs_.get(), pango_attr_insert_hyphens_new(FALSE));
        text_layout_.reset(pango_layout_new(ctx_));
        item_layout_.reset(pango_layout_new(ctx_));
        pango_layout_set_wrap(text_layout_.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_wrap(item_layout_.get(), PANGO_WRAP_WORD_CHAR);
        tab_array_ptr tabs(pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, static_cast<int>(MARKER_HANG)));
        pango_layout_set_tabs(item_layout_.get(), tabs.get());
        pango_layout_set_indent(item_layout_.get(), -static_cast<int>(MARKER_HANG * PANGO_SCALE));
    }

    int run(const std::vector<block> &blocks)
    {
        begin_page();
        for (const block &b : blocks) {
            switch (b.kind) {
            case block_kind::heading: heading(b); break;
            case block_kind::paragraph: paragraph(b, body_.get(), 3.0); break;
            case block_kind::item: item(b); break;
            case block_kind::pre: paragraph(b, mono_.get(), 4.0); break;
            case block_kind::rule: rule(); break;
            case block_kind::table: table(b); break;
            }
        }
        end_page();
        return page_;
    }

  private:
    PangoContext *ctx_;
    cairo_t *cr_;
    int total_;
    std::string footer_name_;
    int page_ = 0;
    double y_ = MARGIN_TOP;
    font_desc_ptr body_, mono_, footer_;
    font_desc_ptr cell_, cell_bold_; // for the table being laid out
    double cell_size_ = 8.0;
    font_desc_ptr heading_fonts_[7];
    attr_list_ptr plain_attrs_;
    layout_ptr text_layout_, item_layout_;
    std::vector<layout_ptr> cell_layouts_; // one per column, reused across rows and tables

    void begin_page()
    {
        page_++;
        y_ = MARGIN_TOP;
    }

    void end_page()
    {
        if (!cr_) return;
        layout_ptr l(pango_layout_new(ctx_));
        pango_layout_set_font_description(l.get(), footer_.get());
        cairo_set_source_rgb(cr_, 0.45, 0.45, 0.45);
        cairo_set_line_width(cr_, 0.5);
        cairo_move_to(cr_, MARGIN_X, PAGE_H - 40);
        cairo_line_to(cr_, PAGE_W - MARGIN_X, PAGE_H - 40);
        cairo_stroke(cr_);
        pango_layout_set_width(l.get(), static_cast<int>((CONTENT_W - 90) * PANGO_SCALE));
        pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_MIDDLE);
        pango_layout_set_text(l.get(), footer_name_.c_str(), -1);
        cairo_move_to(cr_, MARGIN_X, PAGE_H - 36);
        pango_cairo_show_layout(cr_, l.get());
        char text[64];
        snprintf(text, sizeof text, "Page %d of %d", page_, total_);
        pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_NONE);
        pango_layout_set_width(l.get(), -1);
        pango_layout_set_text(l.get(), text, -1);
        int w = 0, h = 0;
        pango_layout_get_size(l.get(), &w, &h);
        cairo_move_to(cr_, PAGE_W - MARGIN_X - static_cast<double>(w) / PANGO_SCALE, PAGE_H - 36);
        pango_cairo_show_layout(cr_, l.get());
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_show_page(cr_);
    }

    void new_page()
    {
        end_page();
        begin_page();
    }

    // Moves to a new page unless h fits below, or the page is still empty.
    void need(double h)
    {
        if (y_ + h > BOTTOM && y_ > MARGIN_TOP) new_page();
    }

    // Sets the text and its runs. Lines broken inside a word get no hyphen: a hyphen inserted
    // into a hash or a path would change what the reader copies from the page.
    void set_rich(PangoLayout *l, const rich &r)
    {
        pango_layout_set_text(l, r.text.c_str(), static_cast<int>(r.text.size()));
        if (r.spans.empty()) {
            pango_layout_set_attributes(l, plain_attrs_.get());
            return;
        }
        attr_list_ptr attrs(pango_attr_list_copy(plain_attrs_.get()));
        for (const span &s : r.spans) {
            if (s.style & STYLE_BOLD) {
                PangoAttribute *a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
                a->start_index = s.start;
                a->end_index = s.end;
                pango_attr_list_insert(attrs.get(), a);
            }
            if (s.style & STYLE_ITALIC) {
                PangoAttribute *a = pango_attr_style_new(PANGO_STYLE_ITALIC);
                a->start_index = s.start;
                a->end_index = s.end;
                pango_attr_list_insert(attrs.get(), a);
            }
            if (s.style & STYLE_MONO) {
                PangoAttribute *a = pango_attr_family_new("DejaVu Sans Mono");
                a->start_index = s.start;
                a->end_index = s.end;
                pango_attr_list_insert(attrs.get(), a);
            }
        }
        pango_layout_set_attributes(l, attrs.get());
    }

    static double height_of(PangoLayout *l)
    {
        int w = 0, h = 0;
        pango_layout_get_size(l, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }

    // Draws a laid-out text line by line from y_, breaking pages between lines.
    void flow(PangoLayout *l, double x)
    {
        layout_iter_ptr it(pango_layout_get_iter(l));
        double origin = y_; // page position of the layout's top
        double end = y_;
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
            double top = static_cast<double>(logical.y) / PANGO_SCALE;
            double h = static_cast<double>(logical.height) / PANGO_SCALE;
            if (origin + top + h > BOTTOM && origin + top > MARGIN_TOP) {
                new_page();
                origin = MARGIN_TOP - top;
            }
            if (cr_) {
                double baseline = static_cast<double>(pango_layout_iter_get_baseline(it.get())) / PANGO_SCALE;
                cairo_move_to(cr_, x + static_cast<double>(logical.x) / PANGO_SCALE, origin + baseline);
                pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it.get()));
            }
            end = origin + top + h;
        } while (pango_layout_iter_next_line(it.get()));
        y_ = end;
    }

    PangoFontDescription *heading_font(int level)
    {
        level = std::clamp(level, 1, 6);
        if (!heading_fonts_[level]) {
            static const char *const sizes[] = {"", "17", "13.5", "11.5", "10", "9.5", "9"};
            std::string font_name = std::string("DejaVu Sans Bold ") + sizes[level];
            heading_fonts_[level].reset(pango_font_description_from_string(font_name.c_str()));
        }
        return heading_fonts_[level].get();
    }

    void heading(const block &b)
    {
        PangoLayout *l = text_layout_.get();
        pango_layout_set_font_description(l, heading_font(b.level));
        pango_layout_set_width(l, static_cast<int>(CONTENT_W * PANGO_SCALE));
        set_rich(l, b.text);
        double before = b.level <= 2 ? 12.0 : 8.0;
        if (y_ > MARGIN_TOP) y_ += before;
        // Keep a heading with the start of what follows it.
        need(std::min(height_of(l), BOTTOM - MARGIN_TOP) + 40.0);
        flow(l, MARGIN_X);
        if (cr_ && b.level <= 2) {
            cairo_set_line_width(cr_, 0.6);
            cairo_set_source_rgb(cr_, 0.5, 0.5, 0.5);
            cairo_move_to(cr_, MARGIN_X, y_ + 1.5);
            cairo_line_to(cr_, PAGE_W - MARGIN_X, y_ + 1.5);
            cairo_stroke(cr_);
            cairo_set_source_rgb(cr_, 0, 0, 0);
        }
        y_ += 5.0;
    }

    void paragraph(const block &b, PangoFontDescription *font, double space)
    {
        double indent = LIST_INDENT * b.level;
        PangoLayout *l = text_layout_.get();
        pango_layout_set_font_description(l, font);
        pango_layout_set_width(l, static_cast<int>((CONTENT_W - indent) * PANGO_SCALE));
        set_rich(l, b.text);
        if (y_ > MARGIN_TOP) y_ += space;
        flow(l, MARGIN_X + indent);
        y_ += space;
    }

    void item(const block &b)
    {
        double indent = LIST_INDENT * (b.level > 0 ? b.level - 1 : 0);
        PangoLayout *l = item_layout_.get();
        rich r;
        r.text = b.marker + "\t";
        r.text += b.text.text;
        size_t shift = r.text.size() - b.text.text.size();
        for (span s : b.text.spans) {
            s.start += static_cast<uint32_t>(shift);
            s.end += static_cast<uint32_t>(shift);
            r.spans.push_back(s);
        }
        pango_layout_set_font_description(l, body_.get());
        pango_layout_set_width(l, static_cast<int>((CONTENT_W - indent) * PANGO_SCALE));
        set_rich(l, r);
        y_ += 1.5;
        flow(l, MARGIN_X + indent);
        y_ += 1.5;
    }

    void rule()
    {
        y_ += 4;
        need(2);
        if (cr_) {
            cairo_set_line_width(cr_, 0.5);
            cairo_move_to(cr_, MARGIN_X, y_);
            cairo_line_to(cr_, PAGE_W - MARGIN_X, y_);
            cairo_stroke(cr_);
        }
        y_ += 4;
    }

    // Cell text size: wide tables get smaller text so that their header words stay whole.
    static double cell_points(size_t ncols) { return ncols <= 8 ? 8.0 : ncols <= 11 ? 7.0 : 6.5; }

    // Advances of the ASCII characters in a font, measured once; other characters count as
    // the widest letter. Enough to size columns without shaping every cell.
    struct advances {
        double ascii[128] = {};
        double other = 0;
    };
    advances cell_advances_, bold_advances_; // of the cell fonts at 8 points

    advances measure_advances(PangoFontDescription *font)
    {
        advances a;
        layout_ptr l(pango_layout_new(ctx_));
        pango_layout_set_font_description(l.get(), font);
        for (int c = 32; c < 127; c++) {
            char text[2] = {static_cast<char>(c), '\0'};
            pango_layout_set_text(l.get(), text, 1);
            int w = 0, h = 0;
            pango_layout_get_size(l.get(), &w, &h);
            a.ascii[c] = static_cast<double>(w) / PANGO_SCALE;
            a.other = std::max(a.other, a.ascii[c]);
        }
        for (int c = 0; c < 32; c++) a.ascii[c] = a.ascii[' '];
        a.ascii[127] = a.ascii[' '];
        return a;
    }

    // Width of a text on one line, and of its longest word, capped at limit.
    static void text_widths(const advances &a, double scale, const std::string &text, double limit, double *line,
                            double *word)
    {
        double total = 0, current = 0, longest = 0;
        for (size_t i = 0; i < text.size() && total < limit; i++) {
            unsigned char ch = static_cast<unsigned char>(text[i]);
            if ((ch & 0xC0) == 0x80) continue;
            double w = (ch < 128 ? a.ascii[ch] : a.other) * scale;
            total += w;
            if (ch == ' ' || ch == '\n') {
                current = 0;
            } else {
                current += w;
                longest = std::max(longest, current);
            }
        }
        *line = std::min(total, limit);
        *word = std::min(longest, limit);
    }

    // Column widths: a column whose longest value fits its fair share gets what it needs, the
    // others share the rest in proportion to their length, and no column is narrower than the
    // longest word of its header where the page allows. Long values wrap inside their cells.
    void natural_widths(const table_model &t, double width, double scale, std::vector<double> &natural,
                        std::vector<double> &least)
    {
        constexpr double MIN_W = 18.0;
        natural.assign(t.ncols, MIN_W);
        least.assign(t.ncols, MIN_W);
        for (size_t r = 0; r < t.rows.size(); r++) {
            const auto &row = t.rows[r];
            const advances &a = t.is_header[r] ? bold_advances_ : cell_advances_;
            for (size_t c = 0; c < row.size(); c++) {
                double line = 0, word = 0;
                text_widths(a, scale, row[c].text, width, &line, &word);
                natural[c] = std::max(natural[c], line + CELL_SLACK);
                if (t.is_header[r]) least[c] = std::max(least[c], std::min(word + CELL_SLACK, width / 4));
            }
        }
    }

    // The cell text size of a table: 8 points, or smaller (down to 6.5) when that lets every
    // value stand on one line; wide tables start smaller so that header words stay whole.
    double table_points(const table_model &t, double width)
    {
        double points = cell_points(t.ncols);
        std::vector<double> natural, least;
        natural_widths(t, width, points / 8.0, natural, least);
        double text = 0;
        for (size_t c = 0; c < t.ncols; c++) text += std::max(natural[c], least[c]) - CELL_SLACK;
        double room = width - CELL_SLACK * static_cast<double>(t.ncols);
        if (text > room && room > 0) points = std::max(6.5, std::floor(points * room / text * 4.0) / 4.0);
        return points;
    }

    std::vector<double> column_widths(const table_model &t, double width, double points)
    {
        std::vector<double> natural, least;
        natural_widths(t, width, points / 8.0, natural, least);
        for (size_t c = 0; c < t.ncols; c++) natural[c] = std::max(natural[c], least[c]);
        double total = 0;
        for (double n : natural) total += n;
        std::vector<double> widths(t.ncols);
        if (total <= width) {
            for (size_t c = 0; c < t.ncols; c++) widths[c] = natural[c] * width / total;
            return widths;
        }
        std::vector<bool> fixed(t.ncols, false);
        double left = width;
        size_t open = t.ncols;
        for (bool changed = true; changed && open > 0;) {
            changed = false;
            double fair = left / static_cast<double>(open);
            for (size_t c = 0; c < t.ncols; c++)
                if (!fixed[c] && natural[c] <= fair) {
                    fixed[c] = true;
                    widths[c] = natural[c];
                    left -= natural[c];
                    open--;
                    changed = true;
                }
        }
        double rest = 0;
        for (size_t c = 0; c < t.ncols; c++)
            if (!fixed[c]) rest += natural[c];
        double sum = 0, spare = 0;
        for (size_t c = 0; c < t.ncols; c++) {
            if (!fixed[c]) widths[c] = std::max(least[c], left * natural[c] / rest);
            sum += widths[c];
            spare += widths[c] - least[c];
        }
        if (sum > width) {
            // Take the excess from what columns have beyond their header words; only when
            // that is not enough does every column shrink alike.
            double excess = sum - width;
            if (spare >= excess) {
                for (size_t c = 0; c < t.ncols; c++) widths[c] -= (widths[c] - least[c]) * excess / spare;
            } else {
                for (double &w : widths) w *= width / sum;
            }
        }
        return widths;
    }

    // Lays out the cells of one row in the per-column layouts; returns the content height.
    double layout_row(const std::vector<rich> &cells, bool header, const std::vector<double> &widths)
    {
        double h = 0;
        for (size_t c = 0; c < cells.size(); c++) {
            PangoLayout *l = cell_layouts_[c].get();
            pango_layout_set_font_description(l, header ? cell_bold_.get() : cell_.get());
            pango_layout_set_width(l, static_cast<int>(std::max(1.0, widths[c] - 2 * CELL_PAD) * PANGO_SCALE));
            set_rich(l, cells[c]);
            h = std::max(h, height_of(l));
        }
        return h;
    }

    // The largest line end at or above limit in every cell that goes on below it, so that a
    // row split across pages is cut between lines.
    double cut_between_lines(size_t ncells, double offset, double limit)
    {
        double cut = limit;
        bool found = false;
        for (size_t c = 0; c < ncells; c++) {
            PangoLayout *l = cell_layouts_[c].get();
            if (height_of(l) <= limit) continue;
            layout_iter_ptr it(pango_layout_get_iter(l));
            double best = 0;
            do {
                int y0 = 0, y1 = 0;
                pango_layout_iter_get_line_yrange(it.get(), &y0, &y1);
                double bottom = static_cast<double>(y1) / PANGO_SCALE;
                if (bottom > limit) break;
                best = bottom;
            } while (pango_layout_iter_next_line(it.get()));
            if (best > offset) {
                cut = found ? std::min(cut, best) : best;
                found = true;
            }
        }
        return cut;
    }

    void draw_cells(size_t ncells, bool header, const std::vector<double> &widths, double x0, double slice_top,
                    double offset, double slice_h)
    {
        if (!cr_) return;
        double row_h = slice_h + 2 * CELL_PAD;
        double total_w = 0;
        for (size_t c = 0; c < widths.size(); c++) total_w += widths[c];
        if (header) {
            cairo_set_source_rgb(cr_, 0.89, 0.89, 0.89);
            cairo_rectangle(cr_, x0, slice_top, total_w, row_h);
            cairo_fill(cr_);
            cairo_set_source_rgb(cr_, 0, 0, 0);
        }
        double x = x0;
        for (size_t c = 0; c < ncells; c++) {
            cairo_save(cr_);
            cairo_rectangle(cr_, x, slice_top + CELL_PAD, widths[c], slice_h);
            cairo_clip(cr_);
            cairo_move_to(cr_, x + CELL_PAD, slice_top + CELL_PAD - offset);
            pango_cairo_show_layout(cr_, cell_layouts_[c].get());
            cairo_restore(cr_);
            x += widths[c];
        }
        cairo_set_source_rgb(cr_, 0.6, 0.6, 0.6);
        cairo_set_line_width(cr_, 0.4);
        x = x0;
        for (size_t c = 0; c < widths.size(); c++) {
            cairo_rectangle(cr_, x, slice_top, widths[c], row_h);
            x += widths[c];
        }
        cairo_stroke(cr_);
        cairo_set_source_rgb(cr_, 0, 0, 0);
    }

    void draw_header_rows(const table_model &t, const std::vector<double> &widths, double x0)
    {
        for (size_t r = 0; r < t.nhead; r++) {
            double h = layout_row(t.rows[r], true, widths);
            draw_cells(t.rows[r].size(), true, widths, x0, y_, 0, h);
            y_ += h + 2 * CELL_PAD;
        }
    }

    void table(const block &b)
    {
        const table_model &t = *b.table;
        double indent = LIST_INDENT * b.level;
        double x0 = MARGIN_X + indent;
        if (!cell_.get()) {
            cell_.reset(pango_font_description_from_string("DejaVu Sans 8"));
            cell_bold_.reset(pango_font_description_from_string("DejaVu Sans Bold 8"));
            cell_advances_ = measure_advances(cell_.get());
            bold_advances_ = measure_advances(cell_bold_.get());
        }
        double points = table_points(t, CONTENT_W - indent);
        if (points != cell_size_) {
            cell_size_ = points;
            pango_font_description_set_size(cell_.get(), static_cast<int>(points * PANGO_SCALE));
            pango_font_description_set_size(cell_bold_.get(), static_cast<int>(points * PANGO_SCALE));
        }
        std::vector<double> widths = column_widths(t, CONTENT_W - indent, points);
        while (cell_layouts_.size() < t.ncols) {
            layout_ptr l(pango_layout_new(ctx_));
            pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
            cell_layouts_.push_back(std::move(l));
        }
        double head_h = 0;
        for (size_t r = 0; r < t.nhead; r++) head_h += layout_row(t.rows[r], true, widths) + 2 * CELL_PAD;
        // Header rows that would take most of a page are not repeated.
        size_t repeat = head_h <= (BOTTOM - MARGIN_TOP) / 3 ? t.nhead : 0;
        if (repeat == 0) head_h = 0;

        if (y_ > MARGIN_TOP) y_ += 4;
        bool first = true;
        for (size_t r = repeat; r < t.rows.size(); r++) {
            bool header = t.is_header[r];
            double h = layout_row(t.rows[r], header, widths);
            double row_h = h + 2 * CELL_PAD;
            double lead = first ? head_h : 0;
            // Rows are kept whole where they fit on a page; the table's header comes along.
            if (y_ + lead + row_h > BOTTOM && row_h <= BOTTOM - MARGIN_TOP - head_h && y_ > MARGIN_TOP) {
                new_page();
                lead = head_h;
                first = true;
            }
            if (first && repeat) {
                // Header rows are drawn with the first row of the table and of every page.
                if (y_ + head_h + std::min(row_h, 40.0) > BOTTOM && y_ > MARGIN_TOP) new_page();
                draw_header_rows(t, widths, x0);
                h = layout_row(t.rows[r], header, widths);
            }
            first = false;
            if (y_ + row_h <= BOTTOM) {
                draw_cells(t.rows[r].size(), header, widths, x0, y_, 0, h);
                y_ += row_h;
                continue;
            }
            split_row(t, r, header, widths, x0, h, repeat > 0);
        }
        y_ += 6;
    }

    // A row taller than the room left: drawn in slices, one per page, each cut between lines
    // where it can be. Every slice advances by at least a few points, so this always ends.
    void split_row(const table_model &t, size_t r, bool header, const std::vector<double> &widths, double x0,
                   double h, bool repeat)
    {
        double offset = 0;
        while (offset < h) {
            double room = BOTTOM - y_ - 2 * CELL_PAD;
            if (room < 24) {
                new_page();
                if (repeat) {
                    draw_header_rows(t, widths, x0);
                    layout_row(t.rows[r], header, widths);
                }
                room = BOTTOM - y_ - 2 * CELL_PAD;
                if (room < 24) room = 24;
            }
            double slice = h - offset;
            if (slice > room) {
                double cut = cut_between_lines(t.rows[r].size(), offset, offset + room);
                slice = cut - offset;
                if (slice < 12) slice = room;
            }
            draw_cells(t.rows[r].size(), header, widths, x0, y_, offset, slice);
            y_ += slice + 2 * CELL_PAD;
            offset += slice;
        }
    }
};

cairo_status_t write_to_fd(void *closure, const unsigned char *data, unsigned int length)
{
    int fd = *static_cast<int *>(closure);
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

// One font map for the life of the process, held here rather than as pango's thread default:
// fonts are found and loaded once, and what fontconfig caches stays reachable from it.
PangoFontMap *font_map()
{
    static PangoFontMap *map = pango_cairo_font_map_new();
    return map;
}

context_ptr make_context()
{
    // Unhinted metrics at 72 dpi: one unit is one point, and both layout runs measure alike.
    context_ptr ctx(pango_font_map_create_context(font_map()));
    if (!ctx) return ctx;
    font_options_ptr opts(cairo_font_options_create());
    cairo_font_options_set_hint_style(opts.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(ctx.get(), opts.get());
    pango_cairo_context_set_resolution(ctx.get(), 72.0);
    pango_context_set_round_glyph_positions(ctx.get(), FALSE);
    return ctx;
}

std::string valid_utf8(const std::string &s)
{
    char *v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(strnlen(s.c_str(), s.size())));
    std::string out(v);
    g_free(v);
    return out;
}

} // namespace

extern "C" int generate_report_pdf(const char *html_path, const char *pdf_path)
{
    if (!html_path || !pdf_path) {
        PDF_LOG("missing path");
        return -1;
    }
    if (access(html_path, R_OK) != 0) {
        PDF_LOG("cannot read '%s': %s", html_path, strerror(errno));
        return -1;
    }
    render::xml_doc_ptr doc(htmlReadFile(html_path, nullptr,
                                         HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                             HTML_PARSE_RECOVER));
    if (!doc) {
        PDF_LOG("cannot read '%s'", html_path);
        return -1;
    }
    builder b;
    b.document(doc.get());
    doc.reset();

    std::string name = valid_utf8(render::base_name_of(html_path));
    std::string title = valid_utf8(b.title.empty() ? name : b.title);

    context_ptr ctx = make_context();
    if (!ctx) {
        PDF_LOG("cannot make a text layout context");
        return -1;
    }
    int pages = page_engine(ctx.get(), nullptr, 0, name).run(b.blocks);

    render::output_file out(pdf_path);
    int rc = out.open();
    if (rc != 0) {
        PDF_LOG("cannot create a file beside '%s': %s", pdf_path, strerror(-rc));
        return -1;
    }
    int fd = out.fd();
    cairo_surface_ptr surface(cairo_pdf_surface_create_for_stream(write_to_fd, &fd, PAGE_W, PAGE_H));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        PDF_LOG("cannot make a PDF surface: %s", cairo_status_to_string(cairo_surface_status(surface.get())));
        return -1;
    }
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "daxauditd");
    {
        cairo_ptr cr(cairo_create(surface.get()));
        int drawn = page_engine(ctx.get(), cr.get(), pages, name).run(b.blocks);
        cairo_status_t st = cairo_status(cr.get());
        if (st != CAIRO_STATUS_SUCCESS) {
            PDF_LOG("drawing '%s' failed: %s", pdf_path, cairo_status_to_string(st));
            return -1;
        }
        // Both runs take the same decisions; should they ever differ, the footers' page total
        // is off, which is no reason to withhold the rendering.
        if (drawn != pages) PDF_LOG("'%s' has %d pages, its footers say %d", pdf_path, drawn, pages);
    }
    cairo_surface_finish(surface.get());
    cairo_status_t st = cairo_surface_status(surface.get());
    if (st != CAIRO_STATUS_SUCCESS) {
        PDF_LOG("writing '%s' failed: %s", pdf_path, cairo_status_to_string(st));
        return -1;
    }
    surface.reset();
    rc = out.commit();
    if (rc != 0) {
        PDF_LOG("cannot write '%s': %s", pdf_path, strerror(-rc));
        return -1;
    }
    return 0;
}
