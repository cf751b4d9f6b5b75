// Reading the HTML page for the PDF: libxml2's HTML push parser with SAX callbacks, so no tree
// of the page is ever built. Text gathers into the block or table cell in hand; each finished
// block and table row goes to the page engine, through a short queue from a reading thread so
// that parsing the page and laying it out overlap. Any HTML is accepted: what is not
// understood is shown as text or left out, and nesting deeper than MAX_DEPTH reads as text.
#include "dax_common.h"
#include "evmclient.h"
#include "render_pdf.h"

#include <fcntl.h>
#include <glib.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#define READ_LOG(...) evm_log(4, __FILE_NAME__, __LINE__, "generate_report_pdf: " __VA_ARGS__)

namespace pdf {

void append_text(rich &r, const char *s, size_t len, uint8_t style, bool pre, size_t cap) {
    size_t start = r.text.size();
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        if (!pre && ws) {
            if (r.text.empty() || r.text.back() == ' ' || r.text.back() == '\n') continue;
            c = ' ';
        }
        if (pre && c == '\t') c = ' ';
        if (r.text.size() >= cap) {
            // Never end on a partial UTF-8 sequence: drop the whole character that was cut.
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
                while (r.text.size() > start &&
                       (static_cast<unsigned char>(r.text.back()) & 0xC0) == 0x80)
                    r.text.pop_back();
                if (r.text.size() > start) r.text.pop_back();
            }
            r.dropped += len - i;
            break;
        }
        r.text.push_back(c);
    }
    if (style && r.text.size() > start) {
        // A text node split by the parser continues the run of the previous piece.
        if (!r.spans.empty() && r.spans.back().end == start && r.spans.back().style == style)
            r.spans.back().end = static_cast<uint32_t>(r.text.size());
        else
            r.spans.push_back(
                {static_cast<uint32_t>(start), static_cast<uint32_t>(r.text.size()), style});
    }
}

void append_break(rich &r, size_t cap) {
    while (!r.text.empty() && r.text.back() == ' ')
        r.text.pop_back();
    if (!r.text.empty() && r.text.back() != '\n' && r.text.size() < cap) r.text.push_back('\n');
}

namespace {

bool isolate_mark_at(const std::string &t, size_t i) {
    return i + 2 < t.size() && static_cast<unsigned char>(t[i]) == 0xE2 &&
           static_cast<unsigned char>(t[i + 1]) == 0x81 &&
           static_cast<unsigned char>(t[i + 2]) >= 0xA6 &&
           static_cast<unsigned char>(t[i + 2]) <= 0xA9;
}

// Isolates in a text of ASCII alone order nothing: they are dropped, so that the text is
// drawn as plain text again (a value the stylesheet marks left-to-right is mostly ASCII).
void drop_idle_isolates(rich &r) {
    bool marks = false;
    for (size_t i = 0; i < r.text.size(); i++) {
        if (isolate_mark_at(r.text, i)) {
            marks = true;
            i += 2;
        } else if (static_cast<unsigned char>(r.text[i]) >= 0x80) {
            return;
        }
    }
    if (!marks) return;
    std::string out;
    out.reserve(r.text.size());
    std::vector<uint32_t> removed; // offsets in the old text of each removed mark
    for (size_t i = 0; i < r.text.size(); i++) {
        if (isolate_mark_at(r.text, i)) {
            removed.push_back(static_cast<uint32_t>(i));
            i += 2;
            continue;
        }
        out.push_back(r.text[i]);
    }
    auto shift = [&](uint32_t at) {
        uint32_t d = 0;
        for (uint32_t k : removed)
            if (k < at) d += std::min<uint32_t>(3, at - k);
        return at - d;
    };
    for (span &sp : r.spans) {
        sp.start = shift(sp.start);
        sp.end = shift(sp.end);
    }
    r.spans.erase(std::remove_if(r.spans.begin(), r.spans.end(),
                                 [](const span &sp) { return sp.end <= sp.start; }),
                  r.spans.end());
    // Runs split only by a mark join again.
    std::vector<span> joined;
    for (const span &sp : r.spans) {
        if (!joined.empty() && joined.back().end == sp.start && joined.back().style == sp.style)
            joined.back().end = sp.end;
        else
            joined.push_back(sp);
    }
    r.spans = std::move(joined);
    r.text = std::move(out);
}

} // namespace

void finish_rich(rich &r) {
    drop_idle_isolates(r);
    while (!r.text.empty() && (r.text.back() == ' ' || r.text.back() == '\n'))
        r.text.pop_back();
    if (!g_utf8_validate(r.text.data(), static_cast<gssize>(r.text.size()), nullptr) ||
        r.text.find('\0') != std::string::npos) {
        // Invalid bytes become U+FFFD; the runs no longer line up, so the text is set plain.
        char *v = g_utf8_make_valid(r.text.data(), static_cast<gssize>(r.text.size()));
        r.text = v;
        g_free(v);
        r.spans.clear();
    }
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

namespace {

enum class tag : uint8_t {
    other,
    inline_style,
    heading,
    block,
    list,
    item,
    table,
    section_row,
    row,
    cell,
    pre,
    br,
    hr,
    skip,
    head,
    title,
    banner
};

struct frame {
    tag t = tag::other;
    uint8_t style = 0;                  // inline style in force inside this element
    text_dir dir = text_dir::automatic; // the dir attribute in force
    bool isolate = false;               // closes a directional isolate at its end
    bool summary = false;               // the report's summary section
    uint8_t part = 0;                   // 3: a subsection (div.sub), 4: a record (div.record)
};

// Unicode directional isolates: the text inside is ordered on its own, and its neighbours
// are ordered as if it were one neutral character.
constexpr char LRI[] = "\xE2\x81\xA6", RLI[] = "\xE2\x81\xA7", FSI[] = "\xE2\x81\xA8",
               PDI[] = "\xE2\x81\xA9";

bool is(const char *a, const char *b) {
    return strcmp(a, b) == 0;
}

bool in(const char *name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (is(name, n)) return true;
    return false;
}

const char *attr(const xmlChar **atts, const char *name) {
    for (int i = 0; atts && atts[i]; i += 2)
        if (strcasecmp(reinterpret_cast<const char *>(atts[i]), name) == 0)
            return atts[i + 1] ? reinterpret_cast<const char *>(atts[i + 1]) : "";
    return nullptr;
}

bool attr_is(const xmlChar **atts, const char *name, const char *value) {
    const char *v = attr(atts, name);
    return v && strcmp(v, value) == 0;
}

bool has_class(const xmlChar **atts, const char *word) {
    const char *cls = attr(atts, "class");
    if (!cls) return false;
    size_t n = strlen(word);
    for (const char *p = cls; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        const char *e = p;
        while (*e && *e != ' ' && *e != '\t' && *e != '\n')
            e++;
        if (static_cast<size_t>(e - p) == n && strncmp(p, word, n) == 0) return true;
        p = e;
    }
    return false;
}

// A class that asks for a monospaced face: hashes and digests ("hex", or any class naming
// "hash" or "mono").
bool mono_class(const xmlChar **atts) {
    const char *cls = attr(atts, "class");
    return cls && (strstr(cls, "hash") || strstr(cls, "mono") || has_class(atts, "hex"));
}

text_dir dir_of(const xmlChar **atts, text_dir inherited) {
    const char *d = attr(atts, "dir");
    if (!d) return inherited;
    if (strcasecmp(d, "ltr") == 0) return text_dir::ltr;
    if (strcasecmp(d, "rtl") == 0) return text_dir::rtl;
    return text_dir::automatic;
}

uint8_t style_of(const char *n) {
    if (in(n, {"b", "strong"})) return STYLE_BOLD;
    if (in(n, {"i", "em", "cite", "var", "dfn"})) return STYLE_ITALIC;
    if (in(n, {"code", "tt", "kbd", "samp"})) return STYLE_MONO;
    return 0;
}

int heading_level(const char *s) {
    if (s[0] == 'h' && s[1] >= '1' && s[1] <= '6' && s[2] == '\0') return s[1] - '0';
    return 0;
}

bool skipped(const char *n) {
    return in(n, {"script", "style", "template", "noscript", "object", "iframe", "svg", "math",
                  "select", "button", "input", "textarea"});
}

bool block_like(const char *n) {
    return in(n, {"p",       "div",    "section",    "article", "header",     "footer",
                  "main",    "aside",  "body",       "html",    "blockquote", "center",
                  "address", "figure", "figcaption", "form",    "fieldset",   "legend",
                  "dl",      "dt",     "dd",         "details", "summary",    "caption"});
}

// What the reader hands the page engine, in document order. With a reading thread the events
// travel in small batches through a bounded queue (a few batches of at most EVENTS_PER_BATCH
// events or about BYTES_PER_BATCH of text each), so memory stays that of a few rows; without
// one they go straight to the engine.
class relay {
  public:
    explicit relay(page_engine &e, bool direct) : engine_(e), direct_(direct) {}

    void meta(const char *name, const char *content) {
        event e(event::kind::meta);
        e.name = name;
        e.text = content;
        push(std::move(e));
    }
    void title(const std::string &text) {
        event e(event::kind::title);
        e.text = text;
        push(std::move(e));
    }
    void put_block(block &b) {
        event e(event::kind::block);
        e.blk = std::move(b);
        push(std::move(e));
    }
    void table_begin(table_kind k, int level) {
        event e(event::kind::table_begin);
        e.table = k;
        e.level = level;
        push(std::move(e));
    }
    void table_row(std::vector<cell> &cells, bool head) {
        event e(event::kind::row);
        e.cells = std::move(cells);
        e.head = head;
        push(std::move(e));
    }
    void table_end() { push(event(event::kind::table_end)); }
    void mark_incomplete() { push(event(event::kind::incomplete)); }
    void summary_end() { push(event(event::kind::summary_end)); }
    void part_end(int level) {
        event e(event::kind::part_end);
        e.level = level;
        push(std::move(e));
    }

    // The reading side is done: what it still holds goes out, and the engine's side stops once
    // it has taken everything.
    void close() {
        send();
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }

    // The engine's side: hands every event to the engine until the reading side has closed.
    void drain() {
        std::vector<event> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                batch = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            for (event &e : batch)
                deliver(e);
            batch.clear();
        }
    }

  private:
    struct event {
        enum class kind : uint8_t {
            meta,
            title,
            block,
            table_begin,
            row,
            table_end,
            incomplete,
            summary_end,
            part_end
        } k;
        explicit event(kind what) : k(what) {}
        table_kind table = table_kind::plain;
        bool head = false;
        int level = 0;
        std::string name, text;
        pdf::block blk;
        std::vector<cell> cells;

        size_t bytes() const {
            size_t n = sizeof(event) + name.size() + text.size() + blk.text.text.size();
            for (const cell &c : cells)
                n += sizeof(cell) + c.text.text.size();
            return n;
        }
    };

    static constexpr size_t EVENTS_PER_BATCH = 128;
    static constexpr size_t BYTES_PER_BATCH = 256 << 10;
    static constexpr size_t MAX_BATCHES = 4;

    void deliver(event &e) {
        switch (e.k) {
        case event::kind::meta: engine_.meta(e.name.c_str(), e.text.c_str()); break;
        case event::kind::title: engine_.title(e.text); break;
        case event::kind::block: engine_.put_block(e.blk); break;
        case event::kind::table_begin: engine_.table_begin(e.table, e.level); break;
        case event::kind::row: engine_.table_row(e.cells, e.head); break;
        case event::kind::table_end: engine_.table_end(); break;
        case event::kind::incomplete: engine_.mark_incomplete(); break;
        case event::kind::summary_end: engine_.summary_end(); break;
        case event::kind::part_end: engine_.part_end(e.level); break;
        }
    }

    void push(event &&e) {
        if (direct_) {
            deliver(e);
            return;
        }
        batch_bytes_ += e.bytes();
        batch_.push_back(std::move(e));
        if (batch_.size() >= EVENTS_PER_BATCH || batch_bytes_ >= BYTES_PER_BATCH) send();
    }

    void send() {
        if (batch_.empty()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < MAX_BATCHES; });
        queue_.push_back(std::move(batch_));
        batch_.clear();
        batch_bytes_ = 0;
        ready_.notify_one();
    }

    page_engine &engine_;
    const bool direct_;
    std::vector<event> batch_;
    size_t batch_bytes_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<event>> queue_;
    bool closed_ = false;
};

class reader {
  public:
    explicit reader(relay &e) : engine_(e) {}

    void start(const char *name, const xmlChar **atts) {
        frame f;
        f.style = stack_.empty() ? 0 : stack_.back().style;
        f.dir = stack_.empty() ? text_dir::automatic : stack_.back().dir;
        if (skip_ > 0 || stack_.size() >= DEEPEST) {
            // Inside a skipped element, or beyond what is kept: only the balance counts.
            f.t = tag::skip;
            if (skip_ > 0) skip_++;
            stack_.push_back(f);
            return;
        }
        f.dir = dir_of(atts, f.dir);
        if (mono_class(atts)) f.style |= STYLE_MONO;
        if (has_class(atts, "fail")) f.style |= STYLE_FAIL;
        if (is(name, "html")) {
            if (const char *lang = attr(atts, "lang")) engine_.meta("lang", lang);
        } else if (is(name, "head")) {
            f.t = tag::head;
            in_head_ = true;
        } else if (is(name, "title") && in_head_) {
            f.t = tag::title;
            title_.text.clear();
            in_title_ = true;
        } else if (is(name, "meta")) {
            const char *n = attr(atts, "name"), *c = attr(atts, "content");
            if (n && c) engine_.meta(n, c);
        } else if (in_head_ || skipped(name) || (is(name, "nav") && has_class(atts, "toc"))) {
            // The table of contents is the HTML's; the PDF's outline replaces it.
            f.t = tag::skip;
            skip_ = 1;
        } else if (deep()) {
            // Too deep to keep structure: line breaks for blocks, text for the rest.
            if (block_like(name) || is(name, "br") || is(name, "tr") || is(name, "li"))
                append_break(target(), cap());
            if (is(name, "td") || is(name, "th")) append_text(target(), " ", 1, 0, false, cap());
        } else if (is(name, "br")) {
            f.t = tag::br;
            if (cell_)
                append_break_hard(*cell_);
            else
                append_break_hard(pending_);
        } else if (in_cell()) {
            start_in_cell(name, atts, f);
        } else if (int h = heading_level(name)) {
            flush();
            f.t = tag::heading;
            f.style |= STYLE_BOLD;
            heading_ = h;
        } else if (in(name, {"ul", "ol", "menu", "dir"})) {
            flush();
            f.t = tag::list;
            lists_.push_back(is(name, "ol") ? 1 : 0);
        } else if (is(name, "li")) {
            flush();
            f.t = tag::item;
            item_ = true;
            if (!lists_.empty() && lists_.back() > 0)
                marker_ = std::to_string(lists_.back()++) + ".";
            else
                marker_ = "\xE2\x80\xA2"; // bullet
        } else if (is(name, "table")) {
            flush();
            f.t = tag::table;
            table_kind k = has_class(atts, "kv")     ? table_kind::kv
                           : has_class(atts, "grid") ? table_kind::grid
                                                     : table_kind::plain;
            engine_.table_begin(k, list_level());
            if (tables_ == 0) {
                table_kind_ = k;
                // Bad-sector runs: monospaced numbers that may break after a run's dash.
                lbas_ = has_class(atts, "lbas");
            }
            tables_++;
        } else if (tables_ > 0 && in(name, {"thead", "tbody", "tfoot"})) {
            f.t = tag::section_row;
            in_thead_ = is(name, "thead");
        } else if (tables_ > 0 && is(name, "tr")) {
            flush();
            f.t = tag::row;
            end_row();
            in_row_ = true;
        } else if (tables_ > 0 && (is(name, "td") || is(name, "th"))) {
            flush();
            if (!in_row_) {
                end_row();
                in_row_ = true;
            }
            f.t = tag::cell;
            bool th = is(name, "th");
            if (th) f.style |= STYLE_BOLD;
            if (lbas_ && !th) f.style |= STYLE_MONO;
            if (row_columns_ < MAX_COLUMNS) {
                cells_.emplace_back();
                cell &c = cells_.back();
                c.header = th;
                c.num = has_class(atts, "num");
                c.fail = has_class(atts, "fail");
                // In the stylesheet's tables a value may wrap at its blanks only when marked so.
                c.nowrap = table_kind_ != table_kind::plain && !has_class(atts, "w") && !lbas_;
                const char *cs = attr(atts, "colspan");
                long span = cs ? strtol(cs, nullptr, 10) : 1;
                span = std::clamp<long>(span, 1, static_cast<long>(MAX_COLUMNS - row_columns_));
                c.span = static_cast<uint8_t>(span);
                row_columns_ += c.span;
                c.text.dir = f.dir;
                cell_ = &c.text;
            } else {
                // Surplus cells join the last column rather than be dropped.
                cell_ = &cells_.back().text;
                append_text(*cell_, " | ", 3, 0, false, MAX_CELL_BYTES);
            }
        } else if (in(name, {"pre", "listing", "xmp", "plaintext"})) {
            flush();
            f.t = tag::pre;
            f.style |= STYLE_MONO;
            pre_++;
        } else if (is(name, "hr")) {
            flush();
            f.t = tag::hr;
            block b;
            b.kind = block_kind::rule;
            engine_.put_block(b);
        } else if (is(name, "div") && has_class(atts, "banner")) {
            flush();
            f.t = tag::banner;
            f.style |= STYLE_BOLD;
            banner_ = true;
        } else if (block_like(name)) {
            flush();
            f.t = tag::block;
        } else {
            f.t = tag::inline_style;
            f.style |= style_of(name);
            isolate(name, atts, f);
        }
        if (f.t == tag::banner && has_class(atts, "incomplete")) engine_.mark_incomplete();
        f.summary = attr_is(atts, "data-section", "summary");
        f.part = has_class(atts, "sub") ? 3 : has_class(atts, "record") ? 4 : 0;
        stack_.push_back(f);
    }

    void end() {
        if (stack_.empty()) return;
        frame f = stack_.back();
        stack_.pop_back();
        if (f.summary) {
            flush();
            engine_.summary_end();
        }
        if (f.part) {
            flush();
            engine_.part_end(f.part);
        }
        switch (f.t) {
        case tag::skip:
            if (skip_ > 0) skip_--;
            break;
        case tag::head:
            in_head_ = false;
            break;
        case tag::title:
            in_title_ = false;
            finish_rich(title_);
            engine_.title(title_.text);
            title_ = rich();
            break;
        case tag::heading:
            flush();
            break;
        case tag::list:
            flush();
            if (!lists_.empty()) lists_.pop_back();
            break;
        case tag::item:
        case tag::block:
        case tag::pre:
            flush();
            if (f.t == tag::pre && pre_ > 0) pre_--;
            break;
        case tag::banner:
            flush();
            break;
        case tag::cell:
            cell_ = nullptr;
            break;
        case tag::inline_style:
            if (f.isolate) append_text(target(), PDI, 3, f.style, true, cap());
            break;
        case tag::row:
            end_row();
            break;
        case tag::section_row:
            end_row();
            in_thead_ = false;
            break;
        case tag::table:
            flush();
            end_row();
            engine_.table_end();
            if (tables_ > 0) tables_--;
            break;
        default:
            break;
        }
    }

    void text(const char *s, size_t len) {
        if (in_title_) {
            append_text(title_, s, len, 0, false, 1024);
            return;
        }
        if (skip_ > 0 || in_head_) return;
        uint8_t style = stack_.empty() ? 0 : stack_.back().style;
        if (tables_ > 0 && !cell_) {
            // Text loose in a table but outside its cells reads as a paragraph of its own.
            bool blank = true;
            for (size_t i = 0; i < len && blank; i++)
                blank = strchr(" \t\r\n\f", s[i]) != nullptr;
            if (blank) return;
        }
        rich &t = target();
        if (!cell_ && t.text.empty())
            t.dir = stack_.empty() ? text_dir::automatic : stack_.back().dir;
        append_text(t, s, len, style, pre_ > 0, cap());
    }

    void done() {
        flush();
        end_row();
        while (tables_ > 0) {
            engine_.table_end();
            tables_--;
        }
    }

  private:
    // Elements kept on the stack beyond MAX_DEPTH of structure: the parser's own nesting.
    static constexpr size_t DEEPEST = 1u << 20;

    relay &engine_;
    std::vector<frame> stack_;
    std::vector<int> lists_; // per open list: next number, or 0 for bullets
    int skip_ = 0;
    bool in_head_ = false, in_title_ = false;
    rich title_;
    rich pending_;
    int heading_ = 0;
    bool item_ = false, banner_ = false;
    std::string marker_;
    int pre_ = 0;
    int tables_ = 0;
    table_kind table_kind_ = table_kind::plain;
    bool in_row_ = false, in_thead_ = false, lbas_ = false;
    size_t row_columns_ = 0; // columns the row's cells cover so far
    std::vector<cell> cells_;
    rich *cell_ = nullptr;

    bool deep() const { return stack_.size() >= static_cast<size_t>(MAX_DEPTH); }
    bool in_cell() const { return cell_ != nullptr; }
    rich &target() { return cell_ ? *cell_ : pending_; }
    size_t cap() const { return cell_ ? MAX_CELL_BYTES : MAX_BLOCK_BYTES; }
    int list_level() const { return std::min(static_cast<int>(lists_.size()), 8); }

    static void append_break_hard(rich &r) {
        size_t cap = MAX_BLOCK_BYTES;
        if (r.text.size() < cap) r.text.push_back('\n');
    }

    // Structure inside a table cell: blocks become line breaks, nested tables text.
    void start_in_cell(const char *name, const xmlChar **atts, frame &f) {
        if (block_like(name) || heading_level(name) ||
            in(name, {"tr", "li", "ul", "ol", "table", "pre", "hr"})) {
            append_break(*cell_, MAX_CELL_BYTES);
            f.t = tag::other;
        } else if (in(name, {"td", "th"})) {
            if (!cell_->text.empty() && cell_->text.back() != '\n')
                append_text(*cell_, " ", 1, 0, false, MAX_CELL_BYTES);
            f.t = tag::other;
        } else {
            f.t = tag::inline_style;
            f.style |= style_of(name);
            isolate(name, atts, f);
        }
    }

    // An inline element with its own direction (dir, or bdi) is isolated from its neighbours.
    void isolate(const char *name, const xmlChar **atts, frame &f) {
        const char *d = attr(atts, "dir");
        if (!d && !is(name, "bdi")) return;
        const char *open = f.dir == text_dir::ltr && d   ? LRI
                           : f.dir == text_dir::rtl && d ? RLI
                                                         : FSI;
        append_text(target(), open, 3, f.style, true, cap());
        f.isolate = true;
    }

    void end_row() {
        if (!in_row_ && cells_.empty()) return;
        in_row_ = false;
        cell_ = nullptr;
        row_columns_ = 0;
        if (cells_.empty()) return;
        bool head = in_thead_;
        if (!head) {
            head = true;
            for (const cell &c : cells_)
                head = head && c.header;
        }
        for (cell &c : cells_)
            finish_rich(c.text);
        engine_.table_row(cells_, head);
        cells_.clear();
    }

    void flush() {
        finish_rich(pending_);
        if (!pending_.text.empty() || item_) {
            block b;
            b.kind = heading_  ? block_kind::heading
                     : banner_ ? block_kind::banner
                     : item_   ? block_kind::item
                     : pre_    ? block_kind::pre
                               : block_kind::paragraph;
            b.level = heading_ ? heading_ : list_level();
            b.marker = std::move(marker_);
            b.text = std::move(pending_);
            engine_.put_block(b);
        }
        pending_ = rich();
        marker_.clear();
        heading_ = 0;
        item_ = false;
        banner_ = false;
    }
};

reader *reader_of(void *ctx) {
    // The push parser hands callbacks its user data: the reader.
    return static_cast<reader *>(ctx);
}

void on_start(void *ctx, const xmlChar *name, const xmlChar **atts) {
    char lower[32];
    const char *n = reinterpret_cast<const char *>(name ? name : BAD_CAST "");
    size_t len = strnlen(n, sizeof lower - 1);
    for (size_t i = 0; i < len; i++)
        lower[i] = static_cast<char>(g_ascii_tolower(n[i]));
    lower[len] = '\0';
    reader_of(ctx)->start(lower, atts);
}

void on_end(void *ctx, const xmlChar *) {
    reader_of(ctx)->end();
}

void on_text(void *ctx, const xmlChar *ch, int len) {
    if (len > 0) reader_of(ctx)->text(reinterpret_cast<const char *>(ch), static_cast<size_t>(len));
}

struct parser_free {
    void operator()(htmlParserCtxt *c) const noexcept {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        htmlFreeParserCtxt(c);
    }
};

} // namespace

namespace {

// The file as the parser reads it: a NUL byte, which would end libxml2's reading of the page,
// is read as a blank.
int read_page(void *ctx, char *buf, int len) {
    int fd = *static_cast<int *>(ctx);
    for (;;) {
        ssize_t n = read(fd, buf, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\0') buf[i] = ' ';
        return static_cast<int>(n);
    }
}

int close_page(void *) {
    return 0;
}

} // namespace

namespace {

using render::threads_within_limit;

// Address space the engine keeps for itself beside a reading thread.
constexpr size_t KEEP_FREE = size_t{160} << 20;

// One reading of the page: the parser over the open file, its events into the relay.
struct reading {
    int fd = -1;
    relay *out = nullptr;
    int rc = 0;
    // The error handlers of the thread that asked for the reading: libxml2 keeps them per
    // thread, and the reading thread reports as its caller would.
    xmlGenericErrorFunc generic = nullptr;
    void *generic_ctx = nullptr;
    xmlStructuredErrorFunc structured = nullptr;
    void *structured_ctx = nullptr;
};

int parse_page(reading &job) {
    reader r(*job.out);
    std::unique_ptr<htmlParserCtxt, parser_free> ctxt(htmlNewParserCtxt());
    xmlParserInputBufferPtr buf =
        ctxt ? xmlParserInputBufferCreateIO(read_page, close_page, &job.fd, XML_CHAR_ENCODING_UTF8)
             : nullptr;
    xmlParserInputPtr input =
        buf ? xmlNewIOInputStream(ctxt.get(), buf, XML_CHAR_ENCODING_UTF8) : nullptr;
    if (!input) {
        if (buf) xmlFreeParserInputBuffer(buf);
        return -1;
    }
    inputPush(ctxt.get(), input);
    htmlSAXHandler &sax = *ctxt->sax;
    memset(&sax, 0, sizeof sax);
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_text;
    sax.cdataBlock = on_text;
    sax.ignorableWhitespace = on_text;
    ctxt->userData = &r;
    htmlCtxtUseOptions(ctxt.get(), HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                       HTML_PARSE_RECOVER | HTML_PARSE_NOIMPLIED);
    htmlParseDocument(ctxt.get());
    ctxt.reset();
    r.done();
    return 0;
}

void *reading_thread(void *arg) {
    reading &job = *static_cast<reading *>(arg);
    xmlSetGenericErrorFunc(job.generic_ctx, job.generic);
    xmlSetStructuredErrorFunc(job.structured_ctx, job.structured);
    job.rc = parse_page(job);
    job.out->close();
    return nullptr;
}

} // namespace

int read_html(const char *path, page_engine &engine) {
    // libxml2's pull parser reads the file as it goes and lets go of what it has parsed; fed
    // by hand (the push interface), libxml2 2.9 keeps the whole input in its buffer instead.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        READ_LOG("cannot read '%s': %s", path, strerror(errno));
        return -1;
    }
    xmlInitParser();
    reading job;
    job.fd = fd;
    job.generic = xmlGenericError;
    job.generic_ctx = xmlGenericErrorContext;
    job.structured = xmlStructuredError;
    job.structured_ctx = xmlStructuredErrorContext;
    // The page is parsed on a thread of its own while the engine lays out what came; where no
    // thread can be started, or a small address-space limit cannot spare one, it is parsed here
    // and each event laid out as it comes.
    relay queued(engine, false);
    job.out = &queued;
    pthread_t thread;
    if (threads_within_limit(1, KEEP_FREE) == 1 &&
        pthread_create(&thread, nullptr, reading_thread, &job) == 0) {
        queued.drain();
        pthread_join(thread, nullptr);
    } else {
        relay direct(engine, true);
        job.out = &direct;
        job.rc = parse_page(job);
    }
    close(fd);
    if (job.rc != 0) {
        READ_LOG("cannot read '%s': no parser", path);
        return -1;
    }
    return 0;
}

} // namespace pdf
