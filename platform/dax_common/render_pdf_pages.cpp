// Laying out and painting the PDF's pages. Blocks and table rows arrive one at a time from the
// reader and are placed at once: only the current row's layouts are alive. The same code runs
// in the counting pass (no surface) and in the painting pass, so both take the same decisions.
// A table row of plain ASCII values is drawn straight from the cell font's glyphs; other rows
// get a layout per cell, wrapped at blanks and never inside a token that fits.
#include "render_pdf.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pdf {

namespace {

constexpr double CELL_PAD = 2.5;
constexpr double LIST_INDENT = 14.0;
constexpr double MARKER_HANG = 12.0;
constexpr double RUNNING_HEAD_H = 16.0;
// Tables of up to this many rows are kept on one page.
constexpr size_t KEEP_WHOLE_ROWS = 6;
// Table cells given a place of their own in the document's structure. Each costs an object
// in the file and about 2 KB that cairo holds until the file is finished (a tagged cell
// costs more to write than the cell itself), so beyond these a table's rows are its content
// without elements of their own: the summary and the short tables are tagged in full.
constexpr size_t MAX_TAGGED_CELLS = 1024;

// A failure (class "fail"): dark red text (near black in a grey copy) on a light red cell.
constexpr guint16 FAIL_TEXT[3] = {0x9900, 0, 0};
constexpr double FAIL_FILL[3] = {1.0, 0.93, 0.93};

// A line of a laid-out text: its top within the layout and its height.
struct line_box {
    double top, h;
};

void add_attr(PangoAttrList *list, PangoAttribute *a, size_t start, size_t end) {
    a->start_index = static_cast<guint>(start);
    a->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, a);
}

} // namespace

struct page_engine::impl {
    pass mode;
    PangoContext *ctx;
    text_metrics &m;
    doc_plan &plan;
    std::vector<table_plan> &plans;
    doc_meta &info;
    int heading_index = -1;
    bool heading_last = false; // the last thing read was a heading
    size_t chain_start = 0;    // the first of the headings read one after the other
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;
    int total = 0;

    int page = 0;
    bool page_open = false;
    page_box box = PORTRAIT, want = PORTRAIT, surface_box = PORTRAIT;
    double y = page_box::MARGIN_TOP;
    double content_top = page_box::MARGIN_TOP; // below the page's running head
    std::string section;                       // the h2 being read
    std::string subsection;                    // the h3 (drive, destination) being read
    std::string record_head;                   // the h4 (a drive's record) being read
    int outline_parent = CAIRO_PDF_OUTLINE_ROOT;

    font_desc_ptr body, mono, footer, footer_bold, running, banner_font, contents_bold, headings[7];
    bool after_summary_break = false; // the summary ended: the next section starts a page
    bool summary_done = false;
    int heading_entry = -1; // h2 and h3 headings so far
    bool contents_sections_only = false;
    font_desc_ptr cell_font[2]; // regular and bold at cell_points
    double cell_points = 0;
    attr_list_ptr plain_attrs;
    layout_ptr text_layout, small_layout;
    // The cells of the row in hand, and of the header rows drawn at the top of each page: a
    // page break inside a row draws those without undoing the row's layouts.
    std::vector<layout_ptr> cell_layouts, head_layouts;
    std::vector<double> body_w, head_w;          // widths of a row with cells across columns
    std::vector<std::vector<cell>> record_pairs; // label and value rows of a stacked record

    // The table being read.
    int table_index = -1;
    table_plan *tp = nullptr;
    bool in_table = false;
    std::vector<std::vector<cell>> head_rows; // leading header rows, repeated on each page
    double head_h = 0;
    bool head_repeat = false, head_drawn = false;
    size_t rows_seen = 0;
    bool holding = false; // rows of a short table wait in held
    bool repeating_head = false, head_tagged = false;
    bool table_tagged = false;
    size_t tagged_cells = 0;
    std::vector<std::pair<std::vector<cell>, bool>> held;
    // The run of body rows being ruled (see draw_grid).
    double run_top = -1, run_bottom = -1, run_x = 0;
    std::vector<double> run_widths, run_lines;
    std::vector<cairo_glyph_t> glyphs_;
    std::vector<size_t> flow_breaks;
    std::vector<line_box> flow_lines;
    std::vector<cairo_text_cluster_t> clusters_;
    std::string utf8_;

    impl(pass p, PangoContext *c, text_metrics &mt, doc_plan &pl, doc_meta &in)
        : mode(p), ctx(c), m(mt), plan(pl), plans(pl.tables), info(in) {
        body.reset(font("9.5"));
        mono.reset(pango_font_description_from_string((std::string(MONO_FAMILIES) + " 9").c_str()));
        footer.reset(font("8"));
        footer_bold.reset(font("Bold 8"));
        running.reset(font("Italic 8.5"));
        banner_font.reset(font("Bold 10.5"));
        for (int f = 0; f < 2; f++)
            cell_font[f].reset(font(f ? "Bold 9.5" : "9.5"));
        plain_attrs.reset(pango_attr_list_new());
        pango_attr_list_insert(plain_attrs.get(), pango_attr_insert_hyphens_new(FALSE));
        text_layout.reset(pango_layout_new(ctx));
        small_layout.reset(pango_layout_new(ctx));
        pango_layout_set_wrap(text_layout.get(), PANGO_WRAP_WORD_CHAR);
    }

    static PangoFontDescription *font(const char *style) {
        return pango_font_description_from_string(
            (std::string(FONT_FAMILIES) + " " + style).c_str());
    }

    bool painting() const { return mode == pass::paint && cr; }

    // ---- pages -------------------------------------------------------------------------------

    void begin_page(bool section_start) {
        page++;
        page_open = true;
        box = want;
        if (painting() && (box.w != surface_box.w || box.h != surface_box.h)) {
            cairo_pdf_surface_set_size(surface, box.w, box.h);
            surface_box = box;
        }
        y = page_box::MARGIN_TOP;
        if (!section_start && !section.empty()) running_head();
        content_top = y;
        head_drawn = false;
        if (in_table && head_repeat && !section_start) draw_head_rows();
    }

    void end_page() {
        if (!page_open) return;
        end_grid_run();
        page_open = false;
        if (!painting()) return;
        PangoLayout *l = small_layout.get();
        pango_layout_set_attributes(l, nullptr);
        // Dark enough to survive a photocopy: each page names its report on its own.
        cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
        cairo_set_line_width(cr, 0.5);
        cairo_move_to(cr, page_box::MARGIN_X, box.h - 40);
        cairo_line_to(cr, box.w - page_box::MARGIN_X, box.h - 40);
        cairo_stroke(cr);
        double x = page_box::MARGIN_X, w = box.content_w();
        if (plan.incomplete) {
            // A page taken alone still says that its report was never ended.
            static constexpr char MARK[] = "INCOMPLETE \xC2\xB7 ";
            pango_layout_set_font_description(l, footer_bold.get());
            pango_layout_set_width(l, -1);
            pango_layout_set_text(l, MARK, static_cast<int>(sizeof MARK - 1));
            cairo_set_source_rgb(cr, 0.6, 0.0, 0.0);
            cairo_move_to(cr, x, box.h - 36);
            pango_cairo_show_layout(cr, l);
            cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
            double mw = width_of(l);
            x += mw;
            w -= mw;
        }
        pango_layout_set_font_description(l, footer.get());
        std::string text =
            info.name + " \xC2\xB7 Page " + std::to_string(page) + " of " + std::to_string(total);
        if (!info.md5.empty()) text += " \xC2\xB7 MD5 " + info.md5;
        pango_layout_set_width(l, static_cast<int>(w * PANGO_SCALE));
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_START);
        pango_layout_set_alignment(l, plan.incomplete ? PANGO_ALIGN_LEFT : PANGO_ALIGN_CENTER);
        pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
        cairo_move_to(cr, x, box.h - 36);
        pango_cairo_show_layout(cr, l);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
        pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_show_page(cr);
    }

    void new_page(bool section_start = false) {
        end_page();
        begin_page(section_start);
    }

    // The page in hand, opened on first use, in the orientation the next content wants.
    void ensure_page(bool section_start = false) {
        if (!page_open) {
            begin_page(section_start);
        } else if (box.w != want.w) {
            new_page(section_start);
        }
    }

    // Moves to a new page unless h fits below, or nothing stands on this page yet.
    void need(double h, bool section_start = false) {
        if (y + h > box.bottom() && y > content_top) new_page(section_start);
    }

    void running_head() {
        if (painting()) {
            PangoLayout *l = small_layout.get();
            // A page taken alone names its section, and the drive or destination within it.
            std::string text = section;
            if (!subsection.empty()) text += ", " + subsection;
            if (!record_head.empty()) text += ", " + record_head;
            text += " (continued)";
            pango_layout_set_attributes(l, nullptr);
            pango_layout_set_font_description(l, running.get());
            pango_layout_set_width(l, static_cast<int>(box.content_w() * PANGO_SCALE));
            pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_MIDDLE);
            pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            cairo_move_to(cr, page_box::MARGIN_X, y);
            pango_cairo_show_layout(cr, l);
            cairo_set_source_rgb(cr, 0, 0, 0);
            pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
        }
        y += RUNNING_HEAD_H;
    }

    // ---- text --------------------------------------------------------------------------------

    // Sets the text (already wrapped) and its runs. Lines end only where the text says: no
    // hyphen is ever inserted, which would change what a reader copies from the page.
    void set_rich(PangoLayout *l, const rich &r) {
        pango_layout_set_width(l, -1);
        // dir="ltr": the paragraph is left-to-right whatever its first strong character (the
        // context's base direction); right-to-left runs inside keep their own order.
        pango_layout_set_auto_dir(l, r.dir != text_dir::ltr);
        if (r.dir == text_dir::rtl) {
            // dir="rtl": a right-to-left mark first makes the paragraph right-to-left.
            rich t;
            t.text = "\xE2\x80\x8F" + r.text;
            for (const span &sp : r.spans)
                t.spans.push_back({sp.start + 3, sp.end + 3, sp.style});
            set_rich(l, t);
            return;
        }
        pango_layout_set_text(l, r.text.c_str(), static_cast<int>(r.text.size()));
        if (r.spans.empty()) {
            pango_layout_set_attributes(l, plain_attrs.get());
            return;
        }
        attr_list_ptr attrs(pango_attr_list_copy(plain_attrs.get()));
        for (const span &s : r.spans) {
            if (s.style & STYLE_BOLD)
                add_attr(attrs.get(), pango_attr_weight_new(PANGO_WEIGHT_BOLD), s.start, s.end);
            if (s.style & STYLE_ITALIC)
                add_attr(attrs.get(), pango_attr_style_new(PANGO_STYLE_ITALIC), s.start, s.end);
            if (s.style & STYLE_MONO)
                add_attr(attrs.get(), pango_attr_family_new(MONO_FAMILIES), s.start, s.end);
            if (s.style & STYLE_FAIL)
                add_attr(attrs.get(),
                         pango_attr_foreground_new(FAIL_TEXT[0], FAIL_TEXT[1], FAIL_TEXT[2]),
                         s.start, s.end);
        }
        pango_layout_set_attributes(l, attrs.get());
    }

    // Wraps a copy of the text to the width and sets it.
    void set_wrapped(PangoLayout *l, const rich &r, double width, double points, bool bold,
                     bool mono) {
        rich w = r;
        m.wrap(w, width, points, bold, mono);
        set_rich(l, w);
    }

    // Wraps a text and flows it from y in pieces of a few lines: pango's cost grows with the
    // square of a layout's line count. `first` runs once the first piece is set, before it is
    // drawn (a heading keeps with what follows, and marks the outline there).
    template <typename F>
    void flow_text(const rich &r, PangoFontDescription *f, double width, bool bold, bool mono,
                   double x, F &&first) {
        constexpr int PIECE_LINES = 40;
        PangoLayout *l = text_layout.get();
        pango_layout_set_font_description(l, f);
        rich w = r;
        m.wrap(w, width, size_of(f), bold, mono);
        size_t at = 0, n = w.text.size();
        for (bool is_first = true;; is_first = false) {
            size_t e = at;
            for (int k = 0; k < PIECE_LINES; k++) {
                e = w.text.find('\n', e);
                if (e == std::string::npos) {
                    e = n;
                    break;
                }
                if (k + 1 < PIECE_LINES) e++;
            }
            rich piece;
            piece.dir = w.dir;
            piece.text.assign(w.text, at, e - at);
            for (const span &s : w.spans)
                if (s.end > at && s.start < e)
                    piece.spans.push_back(
                        {static_cast<uint32_t>(std::max<size_t>(s.start, at) - at),
                         static_cast<uint32_t>(std::min<size_t>(s.end, e) - at), s.style});
            set_rich(l, piece);
            if (is_first) first(l);
            flow(l, x, is_first, e >= n);
            if (e >= n) break;
            at = e + 1;
        }
    }

    static double size_of(const PangoFontDescription *f) {
        return static_cast<double>(pango_font_description_get_size(f)) / PANGO_SCALE;
    }

    static double width_of(PangoLayout *l) {
        int w = 0, h = 0;
        pango_layout_get_size(l, &w, &h);
        return static_cast<double>(w) / PANGO_SCALE;
    }

    static double height_of(PangoLayout *l) {
        int w = 0, h = 0;
        pango_layout_get_size(l, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }

    // Draws a laid-out text line by line from y, breaking pages between lines. No line of a
    // paragraph stands alone at a page's foot (its first) or head (its last): `first` and
    // `last` say whether this piece holds the paragraph's first and last lines.
    void flow(PangoLayout *l, double x, bool first = true, bool last = true) {
        std::vector<line_box> &lines = flow_lines;
        lines.clear();
        {
            layout_iter_ptr it(pango_layout_get_iter(l));
            do {
                PangoRectangle logical;
                pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
                lines.push_back({static_cast<double>(logical.y) / PANGO_SCALE,
                                 static_cast<double>(logical.height) / PANGO_SCALE});
            } while (pango_layout_iter_next_line(it.get()));
        }
        size_t n = lines.size();
        std::vector<size_t> &breaks = flow_breaks; // lines that start a new page
        breaks.clear();
        double origin = y, page_top = content_top;
        size_t on_page = 0; // lines of this text on the page so far
        for (size_t i = 0; i < n; i++) {
            const line_box &b = lines[i];
            if (origin + b.top + b.h > box.bottom() && origin + b.top > page_top) {
                size_t at = i;
                // The first line alone at the foot goes over with the second.
                if (first && at == 1 && on_page == 1 && y > content_top) at = 0;
                // The last line alone at the head takes the one before with it.
                else if (last && at + 1 == n && on_page >= 2)
                    at = i - 1;
                breaks.push_back(at);
                // The page after a break: lines from `at` on start at its top.
                double next_top = page_box::MARGIN_TOP + (section.empty() ? 0 : RUNNING_HEAD_H);
                origin = next_top - lines[at].top;
                page_top = next_top;
                on_page = i - at;
            }
            on_page++;
        }
        size_t next_break = 0;
        origin = y;
        double end = y;
        layout_iter_ptr it(pango_layout_get_iter(l));
        size_t i = 0;
        do {
            const line_box &b = lines[i];
            if (next_break < breaks.size() && breaks[next_break] == i) {
                next_break++;
                new_page();
                origin = y - b.top;
            }
            if (painting()) {
                PangoRectangle logical;
                pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
                double baseline =
                    static_cast<double>(pango_layout_iter_get_baseline(it.get())) / PANGO_SCALE;
                cairo_move_to(cr, x + static_cast<double>(logical.x) / PANGO_SCALE,
                              origin + baseline);
                pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it.get()));
            }
            end = origin + b.top + b.h;
            i++;
        } while (pango_layout_iter_next_line(it.get()) && i < n);
        y = end;
    }

    // Room a heading keeps below itself for what follows: the headings right after it, and a
    // short table after those whole (it is never split), else the start of the content.
    double keep_with() const {
        size_t h = static_cast<size_t>(std::max(heading_index, 0));
        double room = 0;
        size_t k = h;
        for (; k < plan.heading_then_heading.size() && plan.heading_then_heading[k]; k++)
            room += 36.0;
        int t = h < plan.heading_table.size() ? plan.heading_table[h] : -1;
        if (t >= 0 && static_cast<size_t>(t) < plans.size()) {
            const table_plan &tb = plans[static_cast<size_t>(t)];
            double row = m.line_height(tb.points) + 2 * CELL_PAD;
            if (tb.rows <= KEEP_WHOLE_ROWS && tb.how != table_plan::mode::stacked)
                return room + 4 + row * static_cast<double>(tb.rows);
            return room + 4 + row * 2;
        }
        return room + 40.0;
    }

    static const char *heading_role(int level) {
        static const char *const roles[] = {"H1", "H1", "H2", "H3", "H4", "H5", "H6"};
        return roles[std::clamp(level, 1, 6)];
    }

    PangoFontDescription *heading_font(int level) {
        level = std::clamp(level, 1, 6);
        if (!headings[level]) {
            static const char *const sizes[] = {"",        "Bold 17",  "Bold 13.5", "Bold 11.5",
                                                "Bold 10", "Bold 9.5", "Bold 9"};
            headings[level].reset(font(sizes[level]));
        }
        return headings[level].get();
    }

    void heading(const block &b) {
        bool section_start = b.level == 2;
        if (section_start && after_summary_break) {
            // The summary stands alone on its pages; the contents, when printed, follow it.
            after_summary_break = false;
            if (plan.contents_pages > 0) contents_pages();
            if (y > content_top) new_page(true);
        }
        double before = b.level <= 2 ? 12.0 : 8.0;
        if (y > content_top) y += before;
        int entry = -1;
        if (b.level == 2 || b.level == 3) entry = ++heading_entry;
        if (section_start) section.clear();
        if (b.level <= 3) subsection.clear();
        if (b.level <= 4) record_head.clear();
        flow_text(b.text, heading_font(b.level), box.content_w(), true, false, page_box::MARGIN_X,
                  [&](PangoLayout *l) {
                      // Keep a heading with the start of what follows it.
                      need(std::min(height_of(l) + keep_with(), box.bottom() - content_top),
                           section_start);
                      if (entry >= 0) contents_mark(b, entry);
                      if (painting()) cairo_tag_begin(cr, heading_role(b.level), nullptr);
                  });
        if (painting()) cairo_tag_end(cr, heading_role(b.level));
        if (painting() && b.level <= 2) {
            cairo_set_line_width(cr, 0.6);
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
            cairo_move_to(cr, page_box::MARGIN_X, y + 1.5);
            cairo_line_to(cr, box.w - page_box::MARGIN_X, y + 1.5);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
        }
        y += 5.0;
        if (b.level >= 2 && b.level <= 4) {
            // The running head of this section's continuation pages: its first line, kept short.
            std::string t = b.text.text.substr(0, b.text.text.find('\n'));
            if (t.size() > 160)
                t.resize(g_utf8_find_prev_char(t.c_str(), t.c_str() + 160) - t.c_str());
            (section_start ? section : b.level == 3 ? subsection : record_head) = t;
        }
    }

    // A section or subsection heading: its contents entry (counting), or its outline entry and
    // the destination the printed contents link to (painting).
    void contents_mark(const block &b, int entry) {
        if (mode == pass::count) {
            contents_entry e;
            e.title = b.text.text.substr(0, std::min<size_t>(b.text.text.find('\n'), 200));
            if (e.title.size() < b.text.text.size() && e.title.size() == 200)
                e.title.resize(g_utf8_find_prev_char(e.title.c_str(), e.title.c_str() + 200) -
                               e.title.c_str());
            e.level = b.level;
            e.page = page;
            e.id = entry;
            e.after_summary = summary_done;
            keep_contents_entry(std::move(e));
            return;
        }
        if (!painting()) return;
        outline(b);
        auto &c = plan.contents;
        auto listed = std::lower_bound(c.begin(), c.end(), entry,
                                       [](const contents_entry &e, int id) { return e.id < id; });
        if (plan.contents_pages > 0 && listed != c.end() && listed->id == entry) {
            std::string dest = "name='h" + std::to_string(entry) + "'";
            cairo_tag_begin(cr, CAIRO_TAG_DEST, dest.c_str());
            cairo_tag_end(cr, CAIRO_TAG_DEST);
        }
    }

    // Contents entries are bounded: past MAX_CONTENTS, subsections are dropped and only
    // sections kept; past that again, later sections are not listed.
    void keep_contents_entry(contents_entry &&e) {
        auto &c = plan.contents;
        if (c.size() >= MAX_CONTENTS && !contents_sections_only) {
            c.erase(std::remove_if(c.begin(), c.end(), [](auto &x) { return x.level != 2; }),
                    c.end());
            contents_sections_only = true;
        }
        if (contents_sections_only && e.level != 2) return;
        if (c.size() < MAX_CONTENTS) c.push_back(std::move(e));
    }

    // The printed contents: a heading, then one line per entry with its page number, each a
    // link to the heading.
    void contents_pages() {
        new_page(true);
        section.clear();
        subsection.clear();
        PangoLayout *l = small_layout.get();
        for (int k = 0; k < plan.contents_pages; k++) {
            if (k > 0) new_page(true);
            y = page_box::MARGIN_TOP;
            if (painting()) {
                pango_layout_set_attributes(l, nullptr);
                pango_layout_set_font_description(l, heading_font(2));
                pango_layout_set_width(l, -1);
                static constexpr char TITLE[] = "Contents";
                pango_layout_set_text(l, TITLE, static_cast<int>(sizeof TITLE - 1));
                cairo_tag_begin(cr, "H2", nullptr);
                cairo_move_to(cr, page_box::MARGIN_X, y);
                pango_cairo_show_layout(cr, l);
                cairo_tag_end(cr, "H2");
            }
            y += 30;
            size_t first = static_cast<size_t>(k) * CONTENTS_PER_PAGE;
            for (size_t i = first; i < plan.contents.size() && i < first + CONTENTS_PER_PAGE; i++) {
                if (painting()) contents_line(plan.contents[i]);
                y += CONTENTS_STEP;
            }
        }
        y = box.bottom(); // the next section starts a page of its own
    }

    void contents_line(const contents_entry &e) {
        PangoLayout *l = small_layout.get();
        double indent = e.level > 2 ? LIST_INDENT : 0;
        int shown = e.page + (e.after_summary ? plan.contents_pages : 0);
        std::string number = std::to_string(shown);
        std::string link = "dest='h" + std::to_string(e.id) + "'";
        cairo_tag_begin(cr, CAIRO_TAG_LINK, link.c_str());
        if (plan.link_pages.empty() || plan.link_pages.back() != page)
            plan.link_pages.push_back(page);
        pango_layout_set_attributes(l, nullptr);
        pango_layout_set_font_description(l, e.level > 2 ? body.get() : cell_font_bold());
        pango_layout_set_width(l, static_cast<int>((box.content_w() - indent - 40) * PANGO_SCALE));
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
        pango_layout_set_text(l, e.title.c_str(), static_cast<int>(e.title.size()));
        cairo_move_to(cr, page_box::MARGIN_X + indent, y);
        pango_cairo_show_layout(cr, l);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
        pango_layout_set_width(l, -1);
        pango_layout_set_text(l, number.c_str(), static_cast<int>(number.size()));
        cairo_move_to(cr, box.w - page_box::MARGIN_X - width_of(l), y);
        pango_cairo_show_layout(cr, l);
        cairo_tag_end(cr, CAIRO_TAG_LINK);
    }

    PangoFontDescription *cell_font_bold() {
        if (!contents_bold) contents_bold.reset(font("Bold 9.5"));
        return contents_bold.get();
    }

    void outline(const block &b) {
        std::string t = b.text.text;
        std::replace(t.begin(), t.end(), '\n', ' ');
        if (t.empty()) return;
        if (t.size() > 400) t.resize(g_utf8_find_prev_char(t.c_str(), t.c_str() + 400) - t.c_str());
        char link[96];
        snprintf(link, sizeof link, "page=%d pos=[%.1f %.1f]", page, page_box::MARGIN_X, y);
        int parent = b.level == 2 ? CAIRO_PDF_OUTLINE_ROOT : outline_parent;
        int id = cairo_pdf_surface_add_outline(
            surface, parent, t.c_str(), link,
            b.level == 2 ? CAIRO_PDF_OUTLINE_FLAG_OPEN : static_cast<cairo_pdf_outline_flags_t>(0));
        if (b.level == 2) outline_parent = id;
    }

    void paragraph(const block &b, PangoFontDescription *f, double space) {
        double indent = LIST_INDENT * b.level;
        double w = box.content_w() - indent;
        if (y > content_top) y += space;
        flow_text(b.text, f, w, f == banner_font.get(), f == mono.get(),
                  page_box::MARGIN_X + indent, [](PangoLayout *) {});
        y += space;
    }

    void item(const block &b) {
        double indent = LIST_INDENT * (b.level > 0 ? b.level - 1 : 0);
        double x = page_box::MARGIN_X + indent;
        y += 1.5;
        flow_text(b.text, body.get(), box.content_w() - indent - MARKER_HANG, false, false,
                  x + MARKER_HANG, [&](PangoLayout *) {
                      // The marker stands beside the first line, on the same page.
                      need(std::min(m.line_height(size_of(body.get())) * 1.3,
                                    box.bottom() - content_top));
                      if (!painting() || b.marker.empty()) return;
                      PangoLayout *ml = small_layout.get();
                      pango_layout_set_font_description(ml, body.get());
                      pango_layout_set_width(ml, -1);
                      pango_layout_set_attributes(ml, nullptr);
                      pango_layout_set_text(ml, b.marker.c_str(),
                                            static_cast<int>(b.marker.size()));
                      cairo_move_to(cr, x, y);
                      pango_cairo_show_layout(cr, ml);
                  });
        y += 1.5;
    }

    void banner(const block &b) {
        constexpr double PAD = 7.0;
        PangoLayout *l = text_layout.get();
        double w = box.content_w();
        double h = box.bottom();
        // A banner is a sentence or two; a longer one is never laid out whole.
        if (b.text.text.size() < 8192) {
            pango_layout_set_font_description(l, banner_font.get());
            set_wrapped(l, b.text, w - 2 * PAD, size_of(banner_font.get()), true, false);
            h = height_of(l);
        }
        if (h + 2 * PAD > box.bottom() - content_top) {
            // Taller than a page: flowed as a paragraph; the words are what matter.
            paragraph(b, banner_font.get(), 4.0);
            return;
        }
        if (y > content_top) y += 6;
        need(h + 2 * PAD);
        if (painting()) {
            cairo_set_source_rgb(cr, 1.0, 0.93, 0.93);
            cairo_rectangle(cr, page_box::MARGIN_X, y, w, h + 2 * PAD);
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, 0.8, 0.0, 0.0);
            cairo_set_line_width(cr, 2.0);
            cairo_stroke(cr);
            cairo_move_to(cr, page_box::MARGIN_X + PAD, y + PAD);
            pango_cairo_show_layout(cr, l);
            cairo_set_source_rgb(cr, 0, 0, 0);
        }
        y += h + 2 * PAD + 8;
    }

    void rule() {
        y += 4;
        need(2);
        if (painting()) {
            cairo_set_line_width(cr, 0.5);
            cairo_move_to(cr, page_box::MARGIN_X, y);
            cairo_line_to(cr, box.w - page_box::MARGIN_X, y);
            cairo_stroke(cr);
        }
        y += 4;
    }

    void put_block(block &b) {
        bool was_heading = heading_last;
        heading_last = b.kind == block_kind::heading;
        if (mode == pass::plan) {
            if (heading_last && !was_heading) chain_start = plan.heading_table.size();
            if (heading_last) plan.heading_table.push_back(-1);
            if (heading_last && was_heading) plan.heading_then_heading.back() = 1;
            if (heading_last) plan.heading_then_heading.push_back(0);
            return;
        }
        if (heading_last) {
            // Headings right before a landscape table (a section's, then its subsection's)
            // start the table's first page.
            heading_index++;
            size_t h = static_cast<size_t>(heading_index);
            int t = h < plan.heading_table.size() ? plan.heading_table[h] : -1;
            if (t >= 0 && static_cast<size_t>(t) < plans.size() &&
                plans[static_cast<size_t>(t)].how == table_plan::mode::landscape)
                want = LANDSCAPE;
        }
        // A section that starts a page has no running head of the one before.
        ensure_page(b.kind == block_kind::heading && b.level == 2);
        const char *role = nullptr;
        if (painting() && b.kind != block_kind::rule && b.kind != block_kind::heading) {
            role = b.kind == block_kind::item ? "LI" : "P";
            cairo_tag_begin(cr, role, nullptr);
        }
        switch (b.kind) {
        case block_kind::heading:
            heading(b);
            break;
        case block_kind::paragraph:
            paragraph(b, body.get(), 3.0);
            break;
        case block_kind::item:
            item(b);
            break;
        case block_kind::pre:
            paragraph(b, mono.get(), 4.0);
            break;
        case block_kind::rule:
            rule();
            break;
        case block_kind::banner:
            banner(b);
            break;
        }
        if (role) cairo_tag_end(cr, role);
        // A block inside a table (loose text between rows) is followed by the header again.
        if (in_table) head_drawn = false;
        end_grid_run();
    }

    // ---- tables ------------------------------------------------------------------------------

    void plan_row(std::vector<cell> &cells, bool head) {
        table_plan &t = plans.back();
        size_t cols = 0;
        for (const cell &c : cells)
            cols += c.span;
        t.ncols = std::max(t.ncols, std::min(cols, MAX_COLUMNS));
        t.line.resize(t.ncols, 0);
        t.token.resize(t.ncols, 0);
        bool leading_head = head && t.nhead == t.rows;
        size_t col = 0;
        for (size_t i = 0; i < cells.size() && col < t.ncols; col += cells[i].span, i++) {
            const cell &c = cells[i];
            // A cell across columns (a grid's caption) leaves their widths to the others.
            if (c.span > 1) continue;
            double line = 0, token = 0;
            m.widths(c.text.text, c.header, text_metrics::REF_POINTS, &line, &token, mono_cell(c));
            t.line[col] = std::max(t.line[col], line);
            t.token[col] = std::max(t.token[col], c.nowrap ? line : token);
            if (leading_head && t.nhead == 0) {
                t.labels.push_back(c.text.text);
                t.label_w = std::max(t.label_w, line);
            }
        }
        if (leading_head) t.nhead++;
        t.rows++;
    }

    // A cell set wholly in the monospaced face (a hash, a sector number).
    static bool mono_cell(const cell &c) {
        const rich &r = c.text;
        return !r.text.empty() && r.spans.size() == 1 && r.spans[0].start == 0 &&
               r.spans[0].end >= r.text.size() && (r.spans[0].style & STYLE_MONO);
    }

    static int font_of(const cell &c) {
        return mono_cell(c) ? text_metrics::FONT_MONO
               : c.header   ? text_metrics::FONT_BOLD
                            : text_metrics::FONT_REGULAR;
    }

    // The widths of a row's cells: a cell across columns takes their sum; columns the row's
    // cells leave over stand empty.
    const std::vector<double> &row_widths(const std::vector<cell> &cells,
                                          std::vector<double> &out) const {
        const std::vector<double> &w = tp->widths;
        if (std::all_of(cells.begin(), cells.end(), [](const cell &c) { return c.span == 1; }))
            return w;
        out.clear();
        size_t col = 0;
        for (const cell &c : cells) {
            if (col >= w.size()) break;
            double sum = 0;
            for (size_t k = 0; k < c.span && col < w.size(); k++)
                sum += w[col++];
            out.push_back(sum);
        }
        while (col < w.size())
            out.push_back(w[col++]);
        return out;
    }

    void set_cell_points(double points) {
        if (points == cell_points) return;
        cell_points = points;
        for (auto &f : cell_font)
            pango_font_description_set_size(f.get(), static_cast<int>(points * PANGO_SCALE));
    }

    double x0() const { return page_box::MARGIN_X + LIST_INDENT * tp->level; }

    // A cell of printable ASCII in one font, drawn straight from the cell font's glyphs.
    static bool plain(const cell &c) {
        if (c.fail) return false;
        const rich &r = c.text;
        bool whole =
            r.spans.size() == 1 && r.spans[0].start == 0 && r.spans[0].end >= r.text.size();
        if (!r.spans.empty() && !(whole && ((c.header && r.spans[0].style == STYLE_BOLD) ||
                                            (!c.header && r.spans[0].style == STYLE_MONO))))
            return false;
        if (r.dir == text_dir::rtl) return false;
        for (unsigned char ch : r.text)
            if (ch >= 0x7F || (ch < 0x20 && ch != '\n')) return false;
        return true;
    }

    // Wraps the row's cells to their columns; returns the content height, and whether every
    // cell is plain (drawn from glyphs) or the row needs a pango layout per cell (set in ls).
    double measure_row(std::vector<cell> &cells, const std::vector<double> &w,
                       std::vector<layout_ptr> &ls, bool *single) {
        *single = true;
        int lines = 1;
        for (size_t c = 0; c < cells.size() && c < w.size(); c++) {
            double inner = std::max(1.0, w[c] - 2 * CELL_PAD - 1.5);
            lines = std::max(lines, m.wrap(cells[c].text, inner, cell_points, cells[c].header,
                                           mono_cell(cells[c])));
            *single = *single && plain(cells[c]) && m.ascii_font(font_of(cells[c]), cell_points).ok;
        }
        if (*single) return lines * m.line_height(cell_points);
        while (ls.size() < cells.size())
            ls.emplace_back(pango_layout_new(ctx));
        double h = 0;
        for (size_t c = 0; c < cells.size() && c < w.size(); c++) {
            PangoLayout *l = ls[c].get();
            pango_layout_set_font_description(l, cell_font[cells[c].header ? 1 : 0].get());
            set_rich(l, cells[c].text);
            // Right-aligned numbers: the layout is as wide as the cell's text area.
            if (cells[c].num) {
                pango_layout_set_width(
                    l, static_cast<int>(std::max(1.0, w[c] - 2 * CELL_PAD) * PANGO_SCALE));
                pango_layout_set_alignment(l, PANGO_ALIGN_RIGHT);
            } else {
                pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
            }
            h = std::max(h, height_of(l));
        }
        return std::max(h, m.line_height(cell_points));
    }

    // Draws a plain row straight from the cell font's glyphs, one glyph run per font; of a row
    // split across pages, only the lines inside the slice (offset, slice_h).
    void draw_ascii_row(const std::vector<cell> &cells, const std::vector<double> &w, double top,
                        double offset, double slice_h, size_t from = 0, size_t to = SIZE_MAX) {
        double lh = m.line_height(cell_points), base = m.baseline(cell_points);
        for (int f = 0; f < 3; f++) {
            const text_metrics::glyph_font &gf = m.ascii_font(f, cell_points);
            glyphs_.clear();
            utf8_.clear();
            double x = x0();
            for (size_t c = 0; c < cells.size() && c < w.size(); c++) {
                const std::string &t = cells[c].text.text;
                if (c >= from && c < to && font_of(cells[c]) == f && !t.empty()) {
                    size_t at = 0;
                    for (int k = 0; at <= t.size(); k++) {
                        size_t nl = t.find('\n', at);
                        if (nl == std::string::npos) nl = t.size();
                        double line_top = k * lh;
                        if (line_top >= offset - 0.01 && line_top + lh <= offset + slice_h + 0.01 &&
                            nl > at) {
                            double gx = x + CELL_PAD,
                                   gy = top + CELL_PAD + line_top - offset + base;
                            if (cells[c].num)
                                gx = x + w[c] - CELL_PAD -
                                     m.width(t.data() + at, nl - at, f == 1, cell_points,
                                             f == text_metrics::FONT_MONO);
                            for (size_t i = at; i < nl; i++) {
                                unsigned char ch = static_cast<unsigned char>(t[i]);
                                glyphs_.push_back({gf.glyph[ch & 0x7F], gx, gy});
                                gx += m.ascii_advance(f, ch, cell_points);
                            }
                            utf8_.append(t, at, nl - at);
                        }
                        at = nl + 1;
                    }
                }
                x += w[c];
            }
            if (glyphs_.empty()) continue;
            clusters_.assign(glyphs_.size(), cairo_text_cluster_t{1, 1});
            cairo_set_scaled_font(cr, gf.scaled);
            cairo_show_text_glyphs(cr, utf8_.data(), static_cast<int>(utf8_.size()), glyphs_.data(),
                                   static_cast<int>(glyphs_.size()), clusters_.data(),
                                   static_cast<int>(clusters_.size()),
                                   static_cast<cairo_text_cluster_flags_t>(0));
        }
    }

    // Rules of a table: header rows are boxed one by one; a run of body rows on a page gets one
    // line under each row and its column rules once, when the run ends (fewer path operations
    // in the file than a box per cell).
    void draw_grid(bool head, const std::vector<double> &w, double top, double row_h) {
        double x = x0(), total_w = 0;
        for (double d : w)
            total_w += d;
        if (head) {
            end_grid_run();
            cairo_set_source_rgb(cr, 0.89, 0.89, 0.89);
            cairo_rectangle(cr, x, top, total_w, row_h);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_set_line_width(cr, 0.4);
            cairo_rectangle(cr, x, top, total_w, row_h);
            for (size_t c = 0; c + 1 < w.size(); c++) {
                x += w[c];
                cairo_move_to(cr, x, top);
                cairo_line_to(cr, x, top + row_h);
            }
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            return;
        }
        if (run_top < 0 || run_widths != w || std::fabs(run_bottom - top) > 0.01) {
            end_grid_run();
            run_top = top;
            run_widths = w;
            run_x = x;
            run_lines.push_back(top);
        }
        run_lines.push_back(top + row_h);
        run_bottom = top + row_h;
    }

    void end_grid_run() {
        if (run_top < 0) return;
        if (painting()) {
            double total_w = 0;
            for (double d : run_widths)
                total_w += d;
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_set_line_width(cr, 0.4);
            for (double ly : run_lines) {
                cairo_move_to(cr, run_x, ly);
                cairo_line_to(cr, run_x + total_w, ly);
            }
            double x = run_x;
            cairo_move_to(cr, x, run_top);
            cairo_line_to(cr, x, run_bottom);
            for (double d : run_widths) {
                x += d;
                cairo_move_to(cr, x, run_top);
                cairo_line_to(cr, x, run_bottom);
            }
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
        }
        run_top = run_bottom = -1;
        run_lines.clear();
    }

    // Draws the row just measured: a slice of it (offset, slice_h) when it is split.
    void draw_row(const std::vector<cell> &cells, bool head, bool single,
                  const std::vector<layout_ptr> &ls, const std::vector<double> &w, double top,
                  double offset, double slice_h) {
        if (!painting()) return;
        size_t ncells = std::min(cells.size(), w.size());
        draw_grid(head, w, top, slice_h + 2 * CELL_PAD);
        // Rows are tagged as table rows and cells up to a budget: the structure tree stays
        // in memory until the file is finished. Header rows repeated atop a page are not.
        bool tag = !repeating_head && tagged_cells + ncells <= MAX_TAGGED_CELLS;
        if (tag) {
            tagged_cells += ncells;
            cairo_tag_begin(cr, "TR", nullptr);
        }
        double x = x0();
        for (size_t c = 0; c < ncells; c++) {
            // A failure's cell is shaded, its text dark red (set with its spans): a grey copy
            // still shows it apart, and its leading word says it anyway.
            if (cells[c].fail) {
                cairo_set_source_rgb(cr, FAIL_FILL[0], FAIL_FILL[1], FAIL_FILL[2]);
                cairo_rectangle(cr, x, top, w[c], slice_h + 2 * CELL_PAD);
                cairo_fill(cr);
                cairo_set_source_rgb(cr, 0, 0, 0);
            }
            x += w[c];
        }
        x = x0();
        for (size_t c = 0; c < ncells; c++) {
            const char *role = cells[c].header ? "TH" : "TD";
            if (tag) cairo_tag_begin(cr, role, nullptr);
            if (single) {
                if (tag) draw_ascii_row(cells, w, top, offset, slice_h, c, c + 1);
            } else {
                draw_cell_lines(ls[c].get(), x, top, offset, slice_h);
            }
            if (tag) cairo_tag_end(cr, role);
            x += w[c];
        }
        if (single && !tag) draw_ascii_row(cells, w, top, offset, slice_h);
        if (tag) cairo_tag_end(cr, "TR");
    }

    // Each line is drawn once, in the slice where its top falls: a row split across pages
    // shows every line on exactly one page.
    void draw_cell_lines(PangoLayout *l, double x, double top, double offset, double slice_h) {
        layout_iter_ptr it(pango_layout_get_iter(l));
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
            double line_top = static_cast<double>(logical.y) / PANGO_SCALE;
            if (line_top < offset - 0.01 || line_top >= offset + slice_h - 0.01) continue;
            double baseline =
                static_cast<double>(pango_layout_iter_get_baseline(it.get())) / PANGO_SCALE;
            cairo_move_to(cr, x + CELL_PAD + static_cast<double>(logical.x) / PANGO_SCALE,
                          top + CELL_PAD - offset + baseline);
            pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it.get()));
        } while (pango_layout_iter_next_line(it.get()));
    }

    // The largest line end at or above limit in every cell that goes on below it, so that a
    // row split across pages is cut between lines.
    double cut_between_lines(size_t ncells, double offset, double limit) {
        double cut = limit;
        bool found = false;
        for (size_t c = 0; c < ncells && c < cell_layouts.size(); c++) {
            PangoLayout *l = cell_layouts[c].get();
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

    void draw_head_rows() {
        // The first drawing of the header rows is the table's; later ones repeat it.
        repeating_head = head_tagged;
        head_tagged = true;
        for (auto &cells : head_rows) {
            bool single = false;
            const std::vector<double> &w = row_widths(cells, head_w);
            double h = measure_row(cells, w, head_layouts, &single);
            draw_row(cells, true, single, head_layouts, w, y, 0, h);
            y += h + 2 * CELL_PAD;
        }
        repeating_head = false;
        head_drawn = true;
    }

    void table_begin(table_kind kind, int level) {
        if (mode == pass::plan) {
            if (heading_last)
                for (size_t k = chain_start; k < plan.heading_table.size(); k++)
                    plan.heading_table[k] = static_cast<int>(plans.size());
            heading_last = false;
            plans.emplace_back();
            plans.back().kind = kind;
            plans.back().level = level;
            return;
        }
        heading_last = false;
        table_index++;
        tp = static_cast<size_t>(table_index) < plans.size()
                 ? &plans[static_cast<size_t>(table_index)]
                 : nullptr;
        in_table = tp && tp->ncols > 0 && !tp->widths.empty();
        head_rows.clear();
        head_h = 0;
        head_repeat = false;
        head_drawn = false;
        rows_seen = 0;
        if (!in_table) return;
        want = tp->how == table_plan::mode::landscape ? LANDSCAPE : PORTRAIT;
        ensure_page();
        set_cell_points(tp->points);
        if (y > content_top) y += 4;
        // A short table is never split: its rows wait until its height is known.
        holding = tp->rows <= KEEP_WHOLE_ROWS && tp->how != table_plan::mode::stacked;
        held.clear();
        head_tagged = false;
        table_tagged = painting();
        if (table_tagged) cairo_tag_begin(cr, "Table", nullptr);
    }

    // The held rows of a short table: on the next page when they do not fit below.
    void release_held() {
        holding = false;
        double h = 0;
        for (auto &[cells, head] : held) {
            std::vector<cell> copy = cells;
            bool single = false;
            h += measure_row(copy, row_widths(copy, body_w), cell_layouts, &single) + 2 * CELL_PAD;
        }
        if (h <= box.bottom() - page_box::MARGIN_TOP - RUNNING_HEAD_H) need(h);
        std::vector<std::pair<std::vector<cell>, bool>> rows = std::move(held);
        held.clear();
        for (auto &[cells, head] : rows)
            table_row(cells, head);
    }

    void table_row(std::vector<cell> &cells, bool head) {
        // Numbers stand right-aligned in grids, and after their label in key/value tables.
        if (tp && tp->kind == table_kind::kv)
            for (cell &c : cells)
                c.num = false;
        if (mode == pass::plan) {
            if (!plans.empty()) plan_row(cells, head);
            return;
        }
        if (!in_table) return;
        if (holding) {
            held.emplace_back(std::move(cells), head);
            return;
        }
        ensure_page();
        rows_seen++;
        if (tp->how == table_plan::mode::stacked) {
            if (!head || rows_seen > tp->nhead) record(cells);
            return;
        }
        if (head && rows_seen <= tp->nhead && tp->nhead < tp->rows) {
            // Leading header rows wait for the first body row, and come back on every page.
            head_rows.push_back(cells);
            bool single = false;
            head_h += measure_row(head_rows.back(), row_widths(head_rows.back(), head_w),
                                  head_layouts, &single) +
                      2 * CELL_PAD;
            head_repeat = head_h <= (box.bottom() - page_box::MARGIN_TOP) / 3;
            return;
        }
        place_row(cells, head);
    }

    void place_row(std::vector<cell> &cells, bool head) {
        const std::vector<double> &w = row_widths(cells, body_w);
        bool single = false;
        double h = measure_row(cells, w, cell_layouts, &single);
        double row_h = h + 2 * CELL_PAD;
        double lead = head_drawn ? 0 : head_h;
        // Rows are kept whole where they fit on a page; the table's header comes along.
        if (y + lead + row_h > box.bottom() && y > content_top &&
            row_h <= box.bottom() - page_box::MARGIN_TOP - RUNNING_HEAD_H - head_h) {
            new_page(); // draws the header rows when they repeat
        }
        if (!head_drawn && !head_rows.empty()) {
            draw_head_rows();
            if (!head_repeat) {
                // Header rows that would take most of a page are drawn once only.
                head_rows.clear();
                head_h = 0;
            }
        }
        if (y + row_h <= box.bottom()) {
            draw_row(cells, head, single, cell_layouts, w, y, 0, h);
            y += row_h;
            return;
        }
        split_row(cells, head, single, h, w);
    }

    // A row taller than the room left: drawn in slices, one per page, each cut between lines
    // where it can be. Every slice advances by at least a few points, so this always ends.
    void split_row(const std::vector<cell> &cells, bool head, bool single, double h,
                   const std::vector<double> &w) {
        double lh = m.line_height(cell_points);
        double offset = 0;
        while (offset < h - 0.01) {
            double room = box.bottom() - y - 2 * CELL_PAD;
            if (room < 24) {
                new_page();
                room = std::max(24.0, box.bottom() - y - 2 * CELL_PAD);
            }
            double slice = h - offset;
            if (slice > room) {
                double cut = single ? offset + std::max(1.0, std::floor(room / lh)) * lh
                                    : cut_between_lines(cells.size(), offset, offset + room);
                slice = cut - offset;
                if (slice < 12) slice = room;
            }
            draw_row(cells, head, single, cell_layouts, w, y, offset, slice);
            y += slice + 2 * CELL_PAD;
            offset += slice;
        }
    }

    // A row of a table too wide for any page: one record, the column's label beside each value.
    void record(std::vector<cell> &cells) {
        std::vector<std::vector<cell>> &pairs = record_pairs;
        pairs.resize(cells.size());
        double h = 0;
        for (size_t c = 0; c < cells.size(); c++) {
            std::vector<cell> &pair = pairs[c];
            pair.resize(2);
            pair[0] = cell();
            pair[0].header = true;
            pair[0].text.text =
                c < tp->labels.size() ? tp->labels[c] : "Column " + std::to_string(c + 1);
            pair[1] = std::move(cells[c]);
            pair[1].header = false;
            pair[1].span = 1;
            bool single = false;
            h += measure_row(pair, tp->widths, cell_layouts, &single) + 2 * CELL_PAD;
        }
        y += 3;
        // A record is kept on one page where it fits (its cells are already wrapped).
        if (h <= box.bottom() - page_box::MARGIN_TOP - RUNNING_HEAD_H) need(h);
        for (std::vector<cell> &pair : pairs)
            place_row(pair, false);
        y += 3;
    }

    void table_end() {
        if (mode == pass::plan || !in_table) return;
        if (holding) release_held();
        end_grid_run();
        // A table of header rows only: drawn once.
        if (!head_rows.empty() && !head_drawn) {
            std::vector<std::vector<cell>> rows = std::move(head_rows);
            head_rows.clear();
            head_h = 0;
            for (auto &r : rows)
                place_row(r, true);
        }
        y += 6;
        in_table = false;
        head_rows.clear();
        want = PORTRAIT;
        if (table_tagged) cairo_tag_end(cr, "Table");
        table_tagged = false;
    }

    int finish() {
        if (mode == pass::plan) return 0;
        if (!page_open && page == 0) begin_page(false);
        end_page();
        return page;
    }
};

page_engine::page_engine(pass p, PangoContext *ctx, text_metrics &metrics, doc_plan &plan)
    : p_(std::make_unique<impl>(p, ctx, metrics, plan, info)) {}

page_engine::~page_engine() = default;

void page_engine::paint_on(cairo_surface_t *surface, cairo_t *cr, int total) {
    p_->surface = surface;
    p_->cr = cr;
    p_->total = total;
}

void page_engine::meta(const char *name, const char *content) {
    if (p_->mode != pass::plan) return;
    std::string v = content;
    if (strcasecmp(name, "report-name") == 0)
        info.name = v;
    else if (strcasecmp(name, "report-md5") == 0)
        info.md5 = v;
    else if (strcasecmp(name, "generator") == 0)
        info.generator = v;
    else if (strcasecmp(name, "subject") == 0)
        info.subject = v;
    else if (strcasecmp(name, "lang") == 0)
        info.lang = v;
}

void page_engine::title(const std::string &text) {
    if (p_->mode == pass::plan && info.title.empty()) info.title = text;
}

void page_engine::mark_incomplete() {
    if (p_->mode == pass::plan) p_->plan.incomplete = true;
}

void page_engine::summary_end() {
    if (p_->summary_done) return;
    p_->summary_done = true;
    p_->after_summary_break = true;
}

void page_engine::part_end(int level) {
    if (level <= 3) p_->subsection.clear();
    p_->record_head.clear();
}

void page_engine::put_block(block &b) {
    p_->put_block(b);
}
void page_engine::table_begin(table_kind kind, int level) {
    p_->table_begin(kind, level);
}
void page_engine::table_row(std::vector<cell> &cells, bool head) {
    p_->table_row(cells, head);
}
void page_engine::table_end() {
    p_->table_end();
}

int page_engine::finish() {
    return p_->finish();
}

} // namespace pdf
