// Table widths for the PDF: text widths from per-character advances measured once per font,
// and each table's setting decided from its content. A column is never narrower than its
// widest token, so serials, hashes and numbers stand whole; a table whose tokens do not fit
// portrait A4 goes to landscape pages, and one too wide for those becomes stacked records.
#include "render_pdf.h"

#include <glib.h>

#include <algorithm>
#include <numeric>

namespace pdf {

namespace {
// Per-character advances beyond this many distinct characters count as the widest seen.
constexpr size_t MAX_MEASURED = 4096;
constexpr uint32_t EN_DASH = 0x2013;
} // namespace

text_metrics::text_metrics(PangoContext *ctx) : ctx_(ctx) {
    for (int f = 0; f < 2; f++) {
        fonts_[f].reset(pango_font_description_from_string(FONT_FAMILIES));
        pango_font_description_set_size(fonts_[f].get(),
                                        static_cast<int>(REF_POINTS * PANGO_SCALE));
        if (f == 1) pango_font_description_set_weight(fonts_[f].get(), PANGO_WEIGHT_BOLD);
    }
    probe_.reset(pango_layout_new(ctx_));
    for (int f = 0; f < 2; f++) {
        pango_layout_set_font_description(probe_.get(), fonts_[f].get());
        for (int c = 32; c < 127; c++) {
            char text[2] = {static_cast<char>(c), '\0'};
            pango_layout_set_text(probe_.get(), text, 1);
            int w = 0, h = 0;
            pango_layout_get_size(probe_.get(), &w, &h);
            adv_[f].ascii[c] = static_cast<double>(w) / PANGO_SCALE;
            line_h_ = std::max(line_h_, static_cast<double>(h) / PANGO_SCALE);
            baseline_ =
                std::max(baseline_, static_cast<double>(pango_layout_get_baseline(probe_.get())) /
                                        PANGO_SCALE);
        }
        for (int c = 0; c < 32; c++)
            adv_[f].ascii[c] = adv_[f].ascii[' '];
        if (f == 0) {
            font_desc_ptr mono(pango_font_description_from_string(MONO_FAMILIES));
            pango_font_description_set_size(mono.get(), static_cast<int>(REF_POINTS * PANGO_SCALE));
            pango_layout_set_font_description(probe_.get(), mono.get());
            pango_layout_set_text(probe_.get(), "MMMMMMMMMM", 10);
            int w = 0, h = 0;
            pango_layout_get_size(probe_.get(), &w, &h);
            mono_adv_ = static_cast<double>(w) / PANGO_SCALE / 10;
            fonts_[FONT_MONO] = std::move(mono);
            pango_layout_set_font_description(probe_.get(), fonts_[f].get());
        }
        adv_[f].ascii[127] = adv_[f].ascii[' '];
    }
}

const text_metrics::glyph_font &text_metrics::ascii_font(int font, double points) {
    font = std::clamp(font, 0, 2);
    int key = static_cast<int>(points * 100) * 4 + font;
    auto it = glyph_fonts_.find(key);
    if (it != glyph_fonts_.end()) return it->second.g;
    loaded &l = glyph_fonts_[key];
    font_desc_ptr desc(pango_font_description_copy(fonts_[font].get()));
    pango_font_description_set_size(desc.get(), static_cast<int>(points * PANGO_SCALE));
    l.font.reset(pango_context_load_font(ctx_, desc.get()));
    if (!l.font || !PANGO_IS_CAIRO_FONT(l.font.get())) return l.g;
    l.g.scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(l.font.get()));
    if (!l.g.scaled || cairo_scaled_font_status(l.g.scaled) != CAIRO_STATUS_SUCCESS) return l.g;
    l.g.ok = true;
    for (int c = 32; c < 127; c++) {
        char text[2] = {static_cast<char>(c), '\0'};
        cairo_glyph_t *glyphs = nullptr;
        int n = 0;
        cairo_status_t st = cairo_scaled_font_text_to_glyphs(l.g.scaled, 0, 0, text, 1, &glyphs, &n,
                                                             nullptr, nullptr, nullptr);
        // A character the font lacks cannot be drawn this way; such rows go through pango.
        if (st != CAIRO_STATUS_SUCCESS || n != 1 || glyphs[0].index == 0)
            l.g.ok = false;
        else
            l.g.glyph[c] = glyphs[0].index;
        cairo_glyph_free(glyphs);
    }
    return l.g;
}

double text_metrics::advance(int font, uint32_t ch) {
    if (ch < 128) return adv_[font].ascii[ch];
    auto it = adv_[font].other.find(ch);
    if (it != adv_[font].other.end()) return it->second;
    if (adv_[font].other.size() >= MAX_MEASURED) return 2 * adv_[font].ascii['M'];
    char text[8];
    int n = g_unichar_to_utf8(ch, text);
    pango_layout_set_font_description(probe_.get(), fonts_[font].get());
    pango_layout_set_text(probe_.get(), text, n);
    int w = 0, h = 0;
    pango_layout_get_size(probe_.get(), &w, &h);
    double a = static_cast<double>(w) / PANGO_SCALE;
    adv_[font].other.emplace(ch, a);
    return a;
}

void text_metrics::widths(std::string_view text, bool bold, double points, double *line,
                          double *token, bool mono) {
    int f = bold ? 1 : 0;
    double cur_line = 0, cur_token = 0, best_line = 0, best_token = 0;
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        unsigned char b = static_cast<unsigned char>(*p);
        uint32_t ch;
        if (b < 0x80) {
            ch = b;
            p++;
        } else {
            ch = g_utf8_get_char_validated(p, end - p);
            const char *next = g_utf8_find_next_char(p, end);
            p = next ? next : end;
            if (ch == static_cast<uint32_t>(-1) || ch == static_cast<uint32_t>(-2)) ch = 0xFFFD;
        }
        if (ch == '\n') {
            cur_line = cur_token = 0;
            continue;
        }
        double a = mono && ch < 128 ? mono_adv_ : advance(f, ch);
        cur_line += a;
        if (ch == ' ') {
            cur_token = 0;
        } else {
            cur_token += a;
            best_token = std::max(best_token, cur_token);
            // A run of sectors "a–b" may break after its dash, as the stylesheet allows.
            if (ch == EN_DASH) cur_token = 0;
        }
        best_line = std::max(best_line, cur_line);
    }
    double scale = points / REF_POINTS;
    *line = best_line * scale;
    *token = best_token * scale;
}

double text_metrics::width(const char *s, size_t n, bool bold, double points, bool mono) {
    double line = 0, token = 0;
    widths(std::string_view(s, n), bold, points, &line, &token, mono);
    return line;
}

namespace {

bool natural_break_after(char c) {
    return c == '/' || c == '-' || c == '_' || c == '.';
}

} // namespace

int text_metrics::wrap(rich &r, double width, double points, bool bold, bool mono) {
    if (!mono) {
        // Most values are one short line of ASCII: measured without copying.
        const advances &a = adv_[bold ? 1 : 0];
        double w = 0;
        bool simple = true;
        for (unsigned char c : r.text) {
            if (c >= 0x80 || c == '\n') {
                simple = false;
                break;
            }
            w += a.ascii[c];
        }
        bool plain_style =
            r.spans.empty() || (bold && r.spans.size() == 1 && r.spans[0].style == STYLE_BOLD);
        if (simple && plain_style && w * points / REF_POINTS <= width) return 1;
    }
    const std::string &in = r.text;
    std::string out;
    out.reserve(in.size() + 16);
    std::vector<size_t> inserted; // offsets in `in` before which a line end was added
    double scale = points / REF_POINTS;
    // The current line: its width, and where it could end (a blank, or after a natural point).
    double line_w = 0, w_after_blank = 0, w_after_natural = 0;
    long blank_at = -1, natural_at = -1; // offsets in `out`
    size_t span_i = 0;
    int lines = 1;
    const char *p = in.c_str(), *end = p + in.size();
    while (p < end) {
        size_t at = static_cast<size_t>(p - in.c_str());
        unsigned char b = static_cast<unsigned char>(*p);
        const char *next = p + 1;
        uint32_t ch = b;
        if (b >= 0x80) {
            ch = g_utf8_get_char_validated(p, end - p);
            const char *n = g_utf8_find_next_char(p, end);
            next = n ? n : end;
            if (ch == static_cast<uint32_t>(-1) || ch == static_cast<uint32_t>(-2)) ch = 0xFFFD;
        }
        if (ch == '\n') {
            out.push_back('\n');
            line_w = 0;
            blank_at = natural_at = -1;
            lines++;
            p = next;
            continue;
        }
        while (span_i < r.spans.size() && r.spans[span_i].end <= at)
            span_i++;
        uint8_t style =
            span_i < r.spans.size() && r.spans[span_i].start <= at ? r.spans[span_i].style : 0;
        double a;
        if ((mono || (style & STYLE_MONO)) && ch < 128)
            a = mono_adv_ * scale;
        else
            a = advance(bold || (style & STYLE_BOLD) ? 1 : 0, ch) * scale *
                ((style & STYLE_ITALIC) ? 1.02 : 1.0);
        if (ch == ' ') {
            blank_at = static_cast<long>(out.size());
            out.push_back(' ');
            line_w += a;
            w_after_blank = line_w;
            natural_at = -1;
            p = next;
            continue;
        }
        if (line_w + a > width && line_w > 0) {
            if (blank_at >= 0) {
                out[static_cast<size_t>(blank_at)] = '\n';
                line_w -= w_after_blank;
                if (natural_at > blank_at)
                    w_after_natural -= w_after_blank;
                else
                    natural_at = -1;
                blank_at = -1;
                lines++;
            }
            if (line_w + a > width && line_w > 0) {
                // A token wider than the line: after its last natural point, else right here.
                size_t cut = natural_at >= 0 ? static_cast<size_t>(natural_at) : out.size();
                double rest = natural_at >= 0 ? line_w - w_after_natural : 0;
                out.insert(cut, 1, '\n');
                size_t back = out.size() - cut - 1; // bytes of this line moved to the next
                inserted.push_back(at - back);
                line_w = rest;
                natural_at = -1;
                lines++;
            }
        }
        out.append(p, static_cast<size_t>(next - p));
        line_w += a;
        if ((ch < 128 && natural_break_after(static_cast<char>(ch))) || ch == EN_DASH) {
            natural_at = static_cast<long>(out.size());
            w_after_natural = line_w;
        }
        p = next;
    }
    if (!inserted.empty()) {
        for (span &s : r.spans) {
            size_t ds = 0, de = 0;
            for (size_t k : inserted) {
                if (k <= s.start) ds++;
                if (k < s.end) de++;
            }
            s.start += static_cast<uint32_t>(ds);
            s.end += static_cast<uint32_t>(de);
        }
    }
    r.text = std::move(out);
    return lines;
}

namespace {

// Padding and rounding around a cell's text, and the smallest text size a table is set in.
constexpr double CELL_SLACK = 7.0;
// Cell text is set at 9.5 points; a grid steps down to 8 before its rows become records.
constexpr double SIZES[] = {9.5, 8.5, 8.0};

// Widths for a table at a text size in the room given, or empty when its tokens do not fit:
// every column gets its widest token, then what it needs to stand on one line, in proportion.
std::vector<double> fit(const table_plan &t, double points, double room) {
    double scale = points / text_metrics::REF_POINTS;
    std::vector<double> least(t.ncols), want(t.ncols);
    for (size_t c = 0; c < t.ncols; c++) {
        least[c] = t.token[c] * scale + CELL_SLACK;
        // A token wider than the printable width breaks whatever the table does; its column
        // asks for no more than a share of the room.
        if (t.token[c] * scale > PORTRAIT.content_w()) least[c] = std::min(least[c], room * 0.45);
        want[c] = std::max(least[c], t.line[c] * scale + CELL_SLACK);
    }
    double sum_least = std::accumulate(least.begin(), least.end(), 0.0);
    if (sum_least > room) return {};
    double sum_want = std::accumulate(want.begin(), want.end(), 0.0);
    std::vector<double> w(t.ncols);
    if (sum_want <= room) {
        // Everything fits on one line: the spare room goes to the columns alike in proportion.
        for (size_t c = 0; c < t.ncols; c++)
            w[c] = want[c] * room / sum_want;
        return w;
    }
    double extra = room - sum_least, need = sum_want - sum_least;
    for (size_t c = 0; c < t.ncols; c++)
        w[c] = least[c] + (want[c] - least[c]) * extra / need;
    return w;
}

// Key/value tables: the label column keeps its width (up to two fifths of the room); the
// value column takes the rest, and values longer than that wrap at blanks.
void plan_kv(table_plan &t, double room) {
    double scale = SIZES[0] / text_metrics::REF_POINTS;
    double label = t.ncols > 0 ? std::max(t.line[0], t.token[0]) * scale + CELL_SLACK : 0;
    label = std::min(label, room * 0.4);
    label = std::max(label,
                     std::min(t.token.empty() ? 0.0 : t.token[0] * scale + CELL_SLACK, room * 0.4));
    t.how = table_plan::mode::portrait;
    t.points = SIZES[0];
    t.widths.assign(t.ncols, 0);
    if (t.ncols == 1) {
        t.widths[0] = room;
        return;
    }
    // A value token (a path, a hash) that would break beside its label sets the table smaller.
    double widest = 0;
    for (size_t c = 1; c < t.ncols; c++)
        widest = std::max(widest, t.token[c]);
    double share = (room - label) / static_cast<double>(t.ncols - 1);
    for (double points : SIZES) {
        t.points = points;
        if (widest * points / text_metrics::REF_POINTS + CELL_SLACK <= share) break;
    }
    t.widths[0] = label;
    // Further columns (rare) share what the label leaves.
    double rest = (room - label) / static_cast<double>(t.ncols - 1);
    for (size_t c = 1; c < t.ncols; c++)
        t.widths[c] = rest;
}

// Stacked records at a text size fit when every value's token fits beside its label (a token
// wider than any page breaks whatever the table does).
bool stacked_fits(const table_plan &t, double points, double room, double label) {
    double scale = points / text_metrics::REF_POINTS;
    for (size_t c = 0; c < t.ncols; c++) {
        double token = t.token[c] * scale;
        if (token > PORTRAIT.content_w()) continue;
        if (token + CELL_SLACK > room - label) return false;
    }
    return true;
}

} // namespace

void plan_tables(std::vector<table_plan> &plans) {
    for (table_plan &t : plans) {
        double indent = 14.0 * t.level;
        double room = PORTRAIT.content_w() - indent;
        if (t.ncols == 0) continue;
        if (t.kind == table_kind::kv || t.ncols == 1) {
            plan_kv(t, room);
            continue;
        }
        bool done = false;
        for (double points : SIZES) {
            std::vector<double> w = fit(t, points, room);
            if (!w.empty()) {
                t.how = table_plan::mode::portrait;
                t.points = points;
                t.widths = std::move(w);
                done = true;
                break;
            }
        }
        // Too wide for portrait columns: one record per row (the column's label beside each
        // value) on portrait pages, and landscape pages only for values too wide even so.
        double label =
            std::min(t.label_w * SIZES[0] / text_metrics::REF_POINTS + CELL_SLACK, room * 0.4);
        for (double points : {SIZES[0], SIZES[std::size(SIZES) - 1]}) {
            if (done || !stacked_fits(t, points, room, label)) continue;
            t.how = table_plan::mode::stacked;
            t.points = points;
            t.widths = {label, room - label};
            done = true;
        }
        for (size_t i = 0; i < std::size(SIZES) && !done; i++) {
            std::vector<double> w = fit(t, SIZES[i], LANDSCAPE.content_w() - indent);
            if (!w.empty()) {
                t.how = table_plan::mode::landscape;
                t.points = SIZES[i];
                t.widths = std::move(w);
                done = true;
            }
        }
        if (!done) {
            t.how = table_plan::mode::stacked;
            t.points = SIZES[0];
            t.widths = {label, room - label};
        }
    }
}

} // namespace pdf
