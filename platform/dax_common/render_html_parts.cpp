// A large report's page, written in parts so that neither the report's whole tree nor the
// page's is ever in memory. The stylesheet offers it (b:streaming) and says which groups its
// summary reads. Three forward readers go over the report file:
//  1. the outline: the summary's groups with only the attributes it reads, every other group
//     as an empty element (the contents list needs only names and places), and what the
//     summary counts in the other groups as a b:tally (bad sectors and runs per bay,
//     unreadable files, file and push results), counted as they pass; meanwhile it finds
//     every run of more than spool_from_rows records that fills an element on its own, and
//     profiles it (its columns in order of first appearance, whether its records differ in
//     name, whether any holds text), and every bay whose bad-sector lines are as many;
//  2. the sections: each group on its own as /b:section, each such run left out and replaced
//     by one b:rows (b:lines) element, for which the stylesheet writes a dax-rows instruction;
//  3. the rows: trailing the second reader, it reads each run when its instruction is reached
//     and has it rendered batch_rows records (lines) at a time as /b:batch.
// Each part is serialised as the whole page would be, so the page is the same byte for byte.
#include "evmclient.h"
#include "render_html.h"

#include <libxml/HTMLtree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xpathInternals.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define HTML_LOG(...) evm_log(4, __FILE_NAME__, __LINE__, "generate_report_html: " __VA_ARGS__)

namespace render {
namespace {

using reader_ptr = std::unique_ptr<xmlTextReader, c_free<xmlFreeTextReader>>;
using output_ptr = std::unique_ptr<xmlOutputBuffer, c_free<xmlOutputBufferClose>>;

constexpr const char batch_ns[] = "urn:daxauditd:batch";
bool is(const xmlChar *a, const char *b) {
    return a && strcmp(reinterpret_cast<const char *>(a), b) == 0;
}

reader_ptr open_reader(const char *path) {
    return reader_ptr(xmlReaderForFile(path, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT |
                                           XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

using name_set = std::unordered_set<std::string>;

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Space-separated names into a set.
void add_names(const xmlChar *list, name_set *names) {
    std::string_view rest(list ? reinterpret_cast<const char *>(list) : "");
    while (!rest.empty()) {
        size_t end = rest.find(' ');
        if (end) names->emplace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

// What the stylesheet's summary reads, from its b:streaming element: the groups, and the
// attributes of their elements; and from its variables, how many rows of a list it shows and
// the results that are no failure. false when it has no such element.
struct summary_view {
    name_set groups, attributes;
    size_t rows = 0;      // summary-rows: the first rows of a long list it shows
    std::string ok_words; // ok-words: "|word|word|", lower case
};

// The value of a top-level xsl:variable whose select is a literal: a string without its
// quotes, or a number as written. "" when there is none.
std::string variable_literal(xmlNode *root, const char *name) {
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !is(n->name, "variable")) continue;
        xmlChar *v = xmlGetProp(n, BAD_CAST "name");
        const bool match = is(v, name);
        xmlFree(v);
        if (!match) continue;
        xmlChar *sel = xmlGetProp(n, BAD_CAST "select");
        std::string out = sel ? reinterpret_cast<const char *>(sel) : "";
        xmlFree(sel);
        if (out.size() >= 2 && (out[0] == '\'' || out[0] == '"') && out.back() == out[0])
            out = out.substr(1, out.size() - 2);
        return out;
    }
    return {};
}

bool summary_reads(xsltStylesheet *style, summary_view *view) {
    xmlNode *root = style->doc ? xmlDocGetRootElement(style->doc) : nullptr;
    const std::string rows = variable_literal(root, "summary-rows");
    view->ok_words = variable_literal(root, "ok-words");
    if (!all_digits(rows) || rows.size() > 3 || view->ok_words.empty()) return false;
    std::from_chars(rows.data(), rows.data() + rows.size(), view->rows);
    name_set *groups = &view->groups, *attributes = &view->attributes;
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !n->ns || !is(n->ns->href, batch_ns) ||
            !is(n->name, "streaming"))
            continue;
        for (auto [name, set] :
             {std::pair{"summary-groups", groups}, std::pair{"summary-attributes", attributes}}) {
            xmlChar *list = xmlGetProp(n, BAD_CAST name);
            if (!list) return false;
            add_names(list, set);
            xmlFree(list);
        }
        return true;
    }
    return false;
}

// XPath's whitespace: space, tab, carriage return, line feed.
bool has_text(const xmlChar *s) {
    for (; s && *s; s++)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return true;
    return false;
}

bool is_text(int type) {
    return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
           type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// A document for one part, its root element in the batch namespace.
xml_doc_ptr new_part(const char *root_name, xmlNode **root) {
    xml_doc_ptr doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc) return nullptr;
    doc->dict = xmlDictCreate();
    *root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST root_name, nullptr);
    if (!doc->dict || !*root) return nullptr;
    xmlDocSetRootElement(doc.get(), *root);
    xmlNs *ns = xmlNewNs(*root, BAD_CAST batch_ns, BAD_CAST "b");
    if (!ns) return nullptr;
    xmlSetNs(*root, ns);
    return doc;
}

// Copies the node the reader is on under parent: an element with its attributes (only those
// named in keep, when given; its children follow as the reader reaches them), or a text. The new
// element, the parent for a text; null when out of memory.
xmlNode *copy_node(xmlTextReader *r, int type, xmlNode *parent, const name_set *keep = nullptr) {
    if (is_text(type)) {
        xmlNode *t = xmlNewDocText(parent->doc, xmlTextReaderConstValue(r));
        return t && xmlAddChild(parent, t) ? parent : nullptr;
    }
    xmlNode *e = xmlNewDocNode(parent->doc, nullptr, xmlTextReaderConstName(r), nullptr);
    if (!e || !xmlAddChild(parent, e)) return nullptr;
    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
        const xmlChar *name = xmlTextReaderConstName(r);
        if (xmlTextReaderIsNamespaceDecl(r) ||
            (keep && !keep->count(reinterpret_cast<const char *>(name))))
            continue;
        if (!xmlNewProp(e, name, xmlTextReaderConstValue(r))) return nullptr;
    }
    xmlTextReaderMoveToElement(r);
    return e;
}

// A run rendered in batches. Of records: what their grid's head needs to know of all of them.
// Of bad-sector lines: nothing, their rows depend on nothing else. Of fields: whether they are
// lines of the same keys (a grid, its keys in cols) or stand each on its own (a label/value
// table).
struct rows_profile {
    bool lines = false; // bad-sector lines, not records
    std::string fields; // "grid" or "kv" for fields, "" for records
    std::string cols;   // attribute names (of fields, the keys of a line), space-separated, in
                        // order of first appearance
    // Elements rendered at a time: batch_rows lines of a grid of fields, fewer records when they
    // have more than eight columns; 0 for batch_rows.
    size_t batch = 0;
    bool mixed = false;
    bool texts = false;
    bool in_order = false; // of records: every record's names are the first columns in order
};

// What the outline pass knows of an open element. Names are the reader's interned strings.
struct open_element {
    open_element(const xmlChar *n, long o, int d, xmlNode *c)
        : name(n), ordinal(o), depth(d), copy(c) {}
    const xmlChar *name;
    long ordinal;
    int depth;
    xmlNode *copy;     // its copy in the outline, or null
    bool leaf = true;  // no element child so far
    bool text = false; // a text child with more than whitespace
    // as the holder of a run of records: every child element so far a record
    bool records_only = true;
    size_t records = 0;
    const xmlChar *first = nullptr;
    bool mixed = false, texts = false;
    bool in_order = true; // every record's names are the first columns, in their order
    std::vector<const xmlChar *> cols;
    std::unordered_set<const xmlChar *> seen;
    // as a bay of the bad-sector list: every child element so far a bad-sector line
    bool lines_only = true;
    size_t lines = 0;
    // as the holder of fields: every child element so far a field, the keys of the first line
    // (up to the first key's return), whether every field so far has its line's key there
    bool fields_only = true;
    size_t fields = 0;
    std::vector<const xmlChar *> line;
    bool line_done = false, in_lines = true;
    // as the holder of children in a group the summary reads, whose copies are pruned
    struct of_name {
        size_t n = 0;
        bool text = false;       // one with text has been kept
        xmlNode *last = nullptr; // the last copy so far
    };
    std::unordered_map<const xmlChar *, of_name> names;
    size_t children = 0, left = 0, failed = 0;
    bool source = false;
    xmlNode *last = nullptr;
};

// A record as the stylesheet counts one: a child element with attributes and no element child,
// but not a destination of the segment or file lists nor a bay of the bad-sector list, which
// are sections of their own.
bool nested_leaf(const xmlChar *name, const xmlChar *parent) {
    return (is(name, "Destination") && (is(parent, "SegmentInfo") || is(parent, "FileInfo"))) ||
           (is(name, "Drive") && is(parent, "ErrorInfo"));
}

// The attribute of the element the reader is on, or "" (as XPath reads a missing one).
std::string attribute_of(xmlTextReader *r, const char *name) {
    xmlChar *v = xmlTextReaderGetAttribute(r, BAD_CAST name);
    std::string out = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

// A number as XPath writes it, so that the counts read the same as those the stylesheet makes.
std::string xpath_text(double n) {
    xmlChar *t = xmlXPathCastNumberToString(n);
    std::string out = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return out;
}

// What the summary counts in groups the outline does not hold, counted as the reader passes, as
// the stylesheet's tally template counts it in a whole tree (see there for what each means).
class summary_tally {
  public:
    // An element starts at depth with the given parent and grandparent names (null above the
    // root).
    void start(xmlTextReader *r, const xmlChar *name, int depth, const xmlChar *parent,
               const xmlChar *grandparent) {
        if (depth == 1 && is(name, "ErrorInfo")) last_bay_.clear();
        if (is(name, "CaseSegment")) add_result(pushes_, r, "PushResult");
        if (depth == 2 && is(parent, "AccessErrors")) unreadable_++;
        if (depth == 3 && is(parent, "Destination") && is(grandparent, "FileInfo"))
            add_result(files_, r, "Result");
        if (depth == 2 && is(parent, "ErrorInfo") && is(name, "Drive")) {
            bays_.push_back({attribute_of(r, "Bay"), attribute_of(r, "NumBadSects"), 0, 0, NAN});
            in_bay_ = true;
        }
        const bool table_line =
            depth == 3 && in_bay_ && is(name, "BadSects") && is(parent, "Drive");
        const bool plain_line = depth == 2 && is(parent, "ErrorInfo") && is(name, "BadSects");
        if ((table_line || plain_line) && xmlTextReaderHasAttributes(r) == 0) {
            text_depth_ = depth;
            text_.clear();
            collecting_ = table_line ? line::table : line::plain;
        } else if (depth == 2 && is(parent, "ErrorInfo") && is(name, "Bay")) {
            text_depth_ = depth;
            text_.clear();
            collecting_ = line::bay;
        }
    }
    void text(const xmlChar *value, int depth) {
        if (collecting_ != line::none && depth > text_depth_)
            text_ += reinterpret_cast<const char *>(value);
    }
    // The element at depth ends; leaf: it had no element child.
    void end(int depth, bool leaf) {
        if (depth == 2) in_bay_ = false;
        if (collecting_ == line::none || depth != text_depth_) return;
        if (collecting_ == line::bay) {
            last_bay_ = text_;
        } else if (leaf) {
            double sectors = 0, runs = 0;
            bay_count *bay = collecting_ == line::table ? &bays_.back() : plain_bay(last_bay_);
            count_line(text_, &sectors, &runs, &bay->last);
            bay->listed += sectors;
            bay->runs += runs;
        }
        collecting_ = line::none;
        text_.clear();
    }

    // The b:tally element, last in the outline's root.
    bool write(xmlNode *root) const {
        xmlNode *tally = xmlNewChild(root, nullptr, BAD_CAST "tally", nullptr);
        xmlNs *ns = tally ? xmlNewNs(tally, BAD_CAST batch_ns, BAD_CAST "b") : nullptr;
        if (!ns) return false;
        xmlSetNs(tally, ns);
        auto add = [&](xmlNode *to, const char *name,
                       std::initializer_list<std::pair<const char *, std::string>> attrs) {
            xmlNode *e = xmlNewChild(to, ns, BAD_CAST name, nullptr);
            for (const auto &[k, v] : attrs)
                if (e && !xmlSetProp(e, BAD_CAST k, BAD_CAST v.c_str())) e = nullptr;
            return e;
        };
        for (const bay_count &b : bays_)
            if (!add(tally, "bay",
                     {{"name", b.name},
                      {"table", "yes"},
                      {"counted", b.counted},
                      {"listed", xpath_text(b.listed)},
                      {"runs", xpath_text(b.runs)}}))
                return false;
        for (const bay_count &b : plain_)
            if (!add(tally, "bay",
                     {{"name", b.name},
                      {"table", "no"},
                      {"counted", ""},
                      {"listed", xpath_text(b.listed)},
                      {"runs", xpath_text(b.runs)}}))
                return false;
        if (!add(tally, "unreadable", {{"n", xpath_text(static_cast<double>(unreadable_))}}))
            return false;
        for (const auto &[name, results] :
             {std::pair{"files", &files_}, std::pair{"pushes", &pushes_}}) {
            xmlNode *e = add(tally, name, {{"n", xpath_text(static_cast<double>(results->total))}});
            if (!e) return false;
            for (const std::string &v : results->order)
                if (!add(e, "result",
                         {{"v", v},
                          {"n", xpath_text(static_cast<double>(results->by_value.at(v)))}}))
                    return false;
        }
        return true;
    }

  private:
    struct bay_count {
        std::string name, counted;
        double listed, runs;
        double last; // the LBA the bay's lines so far end with (NaN: none, or no number)
    };
    // Results by value: every element is counted under its value ("" without one), as the
    // stylesheet's key does; a value is listed where an element first carries it.
    struct results {
        long total = 0;
        std::vector<std::string> order;
        std::unordered_map<std::string, long> by_value;
        std::unordered_set<std::string> listed; // the values in order
    };
    enum class line { none, table, plain, bay };

    static void add_result(results &to, xmlTextReader *r, const char *attribute) {
        xmlChar *v = xmlTextReaderGetAttribute(r, BAD_CAST attribute);
        const std::string value = v ? reinterpret_cast<const char *>(v) : "";
        to.total++;
        long &n = to.by_value[value];
        if (v && to.listed.insert(value).second) to.order.push_back(value);
        n++;
        xmlFree(v);
    }

    bay_count *plain_bay(const std::string &name) {
        for (bay_count &b : plain_)
            if (b.name == name) return &b;
        plain_.push_back({name, "", 0, 0, NAN});
        return &plain_.back();
    }

    // A bad-sector line's sectors (a run "a-b" counts b-a+1) and the runs of consecutive LBAs
    // the grid makes of it: a run starts at every token that is not its predecessor plus one,
    // the predecessor of a line's first token being the last token of the bay's line before
    // (*last, which it updates).
    static void count_line(const std::string &text, double *sectors, double *runs, double *last) {
        double &prev = *last;
        std::string token;
        for (size_t at = 0; at <= text.size(); at++) {
            if (at < text.size() && !strchr(", ;", text[at])) {
                token.push_back(text[at]);
                continue;
            }
            if (token.empty()) continue;
            std::string_view t(token);
            size_t dash = t.find('-');
            std::string_view a = t.substr(0, dash), z = dash == t.npos ? "" : t.substr(dash + 1);
            double first =
                all_digits(a) ? xmlXPathStringEvalNumber(BAD_CAST std::string(a).c_str()) : 0;
            double last =
                all_digits(z) ? xmlXPathStringEvalNumber(BAD_CAST std::string(z).c_str()) : 0;
            *sectors += dash != t.npos && all_digits(a) && all_digits(z) && last >= first
                            ? last - first + 1
                            : 1;
            double n = xmlXPathStringEvalNumber(BAD_CAST token.c_str());
            if (!(n == prev + 1)) ++*runs;
            prev = n;
            token.clear();
        }
    }

    std::vector<bay_count> bays_, plain_;
    long unreadable_ = 0;
    results files_, pushes_;
    bool in_bay_ = false;
    line collecting_ = line::none;
    int text_depth_ = -1;
    std::string text_, last_bay_;
};

// The outline keeps of the groups the summary reads (General aside: two lines) what the
// summary can reach of them, and says on each pruned element how much it left out:
//  - the first children (enough for the first summary rows of lines of up to 16 fields), the
//    first summary-rows + 1 and the last of each name, the last child, the first of each name
//    with text, the first with Role "Source", the first summary-rows + 1 whose Result is a
//    failure, and in the verification group the first drive of each bay and result;
//  - b:left: the children left out, b:failed: the children whose Result is a failure, and on
//    each verification drive kept b:same: the checks of its bay and result (0 on all but the
//    first), which the stylesheet adds to what it counts itself.
// So the outline stays as small as the summary, whatever the length of its groups.
class outline_pass {
  public:
    outline_pass(const summary_view &view, const html_limits &limits)
        : groups_(view.groups), attributes_(view.attributes), view_(view), limits_(limits) {}

    // 0 when the whole report was read; 1 when it is not well-formed; -1 out of memory.
    int run(const char *xml_path) {
        reader_ptr r = open_reader(xml_path);
        if (!r) return 1;
        doc_.reset(xmlNewDoc(BAD_CAST "1.0"));
        if (!doc_ || !(doc_->dict = xmlDictCreate())) return -1;
        int rc;
        while ((rc = xmlTextReaderRead(r.get())) == 1) {
            int type = xmlTextReaderNodeType(r.get());
            if (type == XML_READER_TYPE_ELEMENT) {
                if (!start(r.get())) return -1;
            } else if (type == XML_READER_TYPE_END_ELEMENT) {
                if (!end()) return -1;
            } else if (type == XML_READER_TYPE_PROCESSING_INSTRUCTION && open_.empty()) {
                // (what the daemon notes beside the root, which the page may show)
                xmlNode *pi = xmlNewDocPI(doc_.get(), xmlTextReaderConstName(r.get()),
                                          xmlTextReaderConstValue(r.get()));
                if (!pi || !xmlAddChild(reinterpret_cast<xmlNode *>(doc_.get()), pi)) return -1;
            } else if (is_text(type) && !open_.empty()) {
                tally_.text(xmlTextReaderConstValue(r.get()), xmlTextReaderDepth(r.get()));
                open_element &e = open_.back();
                if (!e.text && has_text(xmlTextReaderConstValue(r.get()))) e.text = true;
                // (white space between the children of a pruned element is no field's text)
                const bool between =
                    pruning_ && !e.leaf && !has_text(xmlTextReaderConstValue(r.get()));
                if (e.copy && in_summary_ && e.depth >= 1 && !between &&
                    !copy_node(r.get(), type, e.copy))
                    return -1;
            }
        }
        if (rc != 0) return 1;
        for (auto &[pair, first] : verdicts_)
            if (!set_count(first.node, "same", first.n)) return -1;
        xmlNode *root = xmlDocGetRootElement(doc_.get());
        return !root || tally_.write(root) ? 0 : -1;
    }

    xml_doc_ptr doc_;
    std::unordered_map<long, rows_profile> profiles_;

  private:
    bool start(xmlTextReader *r) {
        const xmlChar *name = xmlTextReaderConstName(r);
        int depth = xmlTextReaderDepth(r);
        open_element *parent = open_.empty() ? nullptr : &open_.back();
        tally_.start(r, name, depth, parent ? parent->name : nullptr,
                     open_.size() >= 2 ? open_[open_.size() - 2].name : nullptr);
        xmlNode *copy = nullptr;
        if (!parent) {
            copy = xmlNewDocNode(doc_.get(), nullptr, name, nullptr);
            if (!copy) return false;
            xmlDocSetRootElement(doc_.get(), copy);
            if (!(ns_ = xmlNewNs(copy, BAD_CAST batch_ns, BAD_CAST "b"))) return false;
        } else {
            parent->leaf = false;
            if (depth == 1) {
                in_summary_ = groups_.count(reinterpret_cast<const char *>(name)) != 0;
                pruning_ = in_summary_ && !is(name, "General");
            }
            if (parent->copy && (depth == 1 || in_summary_) &&
                !(copy = copy_node(r, XML_READER_TYPE_ELEMENT, parent->copy, &attributes_)))
                return false;
            if (parent->records_only) count_record(r, *parent, name);
            if (parent->lines_only) {
                if (is(name, "BadSects") && xmlTextReaderHasAttributes(r) == 0)
                    parent->lines++;
                else
                    parent->lines_only = false;
            }
            if (parent->fields_only) count_field(r, *parent, name);
        }
        open_.emplace_back(name, ordinal_++, depth, copy);
        return !xmlTextReaderIsEmptyElement(r) || end();
    }

    // A line starts at each return of the first key; the fields are lines as the stylesheet
    // makes them when every line has the first line's keys in its order, at most 16 of them.
    static void count_field(xmlTextReader *r, open_element &holder, const xmlChar *name) {
        if (xmlTextReaderHasAttributes(r) != 0) {
            holder.fields_only = false;
            return;
        }
        const size_t at = holder.fields++;
        if (!holder.line_done) {
            if (!holder.line.empty() && name == holder.line[0])
                holder.line_done = true;
            else if (holder.line.size() < 17)
                holder.line.push_back(name);
        }
        if (holder.line_done && holder.line.size() <= 16 &&
            name != holder.line[at % holder.line.size()])
            holder.in_lines = false;
    }

    void count_record(xmlTextReader *r, open_element &holder, const xmlChar *name) {
        if (nested_leaf(name, holder.name) || xmlTextReaderHasAttributes(r) != 1) {
            holder.records_only = false;
            return;
        }
        size_t i = 0, j = 0;
        bool any = false;
        while (xmlTextReaderMoveToNextAttribute(r) == 1) {
            if (xmlTextReaderIsNamespaceDecl(r)) continue;
            any = true;
            const xmlChar *a = xmlTextReaderConstName(r);
            // In order: the names so far, then new ones (which go last in the columns).
            const size_t n = holder.cols.size();
            if (!(j < n && holder.cols[j] == a) && !(j == n && !holder.seen.count(a)))
                holder.in_order = false;
            j++;
            // Most records repeat the first one's names in its order.
            if (i < holder.cols.size() && holder.cols[i] == a) {
                i++;
                continue;
            }
            i = SIZE_MAX;
            if (holder.seen.insert(a).second) holder.cols.push_back(a);
        }
        xmlTextReaderMoveToElement(r);
        if (!any) {
            holder.records_only = false;
            return;
        }
        holder.records++;
        if (!holder.first)
            holder.first = name;
        else if (name != holder.first)
            holder.mixed = true;
    }

    bool end() {
        open_element e = std::move(open_.back());
        open_.pop_back();
        tally_.end(e.depth, e.leaf);
        const xmlChar *parent_name = nullptr;
        if (!open_.empty()) {
            open_element &parent = open_.back();
            if (!e.leaf) parent.records_only = parent.lines_only = parent.fields_only = false;
            if (e.text) parent.texts = true;
            parent_name = parent.name;
        }
        if (pruning_ && e.copy) {
            if (e.depth >= 2 && !open_.empty() && open_.back().copy && !prune(open_.back(), e))
                return false;
            if (!set_count(e.copy, "left", e.left) || !set_count(e.copy, "failed", e.failed))
                return false;
        }
        if (e.depth == 1) in_summary_ = pruning_ = false;
        const size_t longer_than = std::max<size_t>(limits_.spool_from_rows, 20);
        if (e.depth >= 1 && e.lines_only && e.lines > longer_than && is(e.name, "Drive") &&
            is(parent_name, "ErrorInfo")) {
            profiles_[e.ordinal].lines = true;
            return true;
        }
        // Up to 20 records with many fields are shown as a table each: only a longer run is
        // always a grid, whose rows can be rendered apart from its head.
        if (e.depth >= 1 && e.records_only && e.records > longer_than) {
            rows_profile &p = profiles_[e.ordinal];
            for (const xmlChar *c : e.cols) {
                if (!p.cols.empty()) p.cols += ' ';
                p.cols += reinterpret_cast<const char *>(c);
            }
            p.mixed = e.mixed;
            p.texts = e.texts;
            p.in_order = e.in_order;
            p.batch =
                std::max<size_t>(1, limits_.batch_rows * 8 / std::max<size_t>(8, e.cols.size()));
        }
        // Fields (the general and operation groups aside: a few lines, shown their own way; and
        // a bay's, beside its bad-sector lines).
        if (e.depth >= 1 && e.fields_only && e.fields > longer_than && !is(e.name, "General") &&
            !is(e.name, "Operation") && !(is(e.name, "Drive") && is(parent_name, "ErrorInfo"))) {
            rows_profile &p = profiles_[e.ordinal];
            const size_t k = e.line.size();
            if (e.line_done && e.in_lines && k <= 16 && e.fields % k == 0) {
                p.fields = "grid";
                p.batch = limits_.batch_rows * k;
                for (const xmlChar *c : e.line) {
                    if (!p.cols.empty()) p.cols += ' ';
                    p.cols += reinterpret_cast<const char *>(c);
                }
            } else {
                p.fields = "kv";
            }
        }
        return true;
    }

    // What a copy is kept for: for good, or as the last child or the last of its name so far.
    static constexpr uintptr_t kept = 1, last_child = 2, last_of_name = 4;
    static uintptr_t roles(xmlNode *n) { return reinterpret_cast<uintptr_t>(n->_private); }

    // The copy loses one reason to be kept; left out once it has none.
    static void release(open_element &holder, xmlNode *n, uintptr_t role) {
        if (!n) return;
        n->_private = reinterpret_cast<void *>(roles(n) & ~role);
        if (roles(n)) return;
        xmlUnlinkNode(n);
        xmlFreeNode(n);
        holder.left++;
    }

    // The copy of a child of holder that just ended: kept, or left out (now, or once a later
    // child takes its place as the last).
    bool prune(open_element &holder, open_element &child) {
        xmlNode *c = child.copy;
        const size_t first = view_.rows + 1;
        open_element::of_name &same = holder.names[child.name];
        const size_t nth = ++holder.children, nth_of_name = ++same.n;
        bool keep = nth <= view_.rows * 16 + 1 || nth_of_name <= first;
        if (child.text && !same.text) keep = same.text = true;
        xmlChar *role = xmlGetProp(c, BAD_CAST "Role");
        if (!holder.source && is(role, "Source")) keep = holder.source = true;
        xmlFree(role);
        xmlChar *result = xmlGetProp(c, BAD_CAST "Result");
        if (result && failure(result) && ++holder.failed <= first) keep = true;
        if (holder.depth == 1 && is(holder.name, "VerifyInfo") && is(child.name, "Drive")) {
            std::string pair = attribute(c, "Bay") + '|' +
                               (result ? reinterpret_cast<const char *>(result) : "");
            auto [at, fresh] = verdicts_.try_emplace(std::move(pair), verdict{c, 0});
            at->second.n++;
            if (fresh)
                keep = true;
            else if (!set_count(c, "same", 0, true)) {
                xmlFree(result);
                return false;
            }
        }
        xmlFree(result);
        c->_private = reinterpret_cast<void *>((keep ? kept : 0) | last_child | last_of_name);
        release(holder, holder.last, last_child);
        holder.last = c;
        release(holder, same.last, last_of_name);
        same.last = c;
        return true;
    }

    // Whether a Result is a failure as the summary tells it: its normalised text in lower case
    // is not one of the stylesheet's words for no failure.
    bool failure(const xmlChar *result) const {
        std::string v = "|";
        bool space = false;
        for (const xmlChar *p = result; *p; p++) {
            if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
                space = v.size() > 1;
                continue;
            }
            if (space) v.push_back(' ');
            space = false;
            v.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
        }
        v.push_back('|');
        return view_.ok_words.find(v) == std::string::npos;
    }

    static std::string attribute(xmlNode *n, const char *name) {
        xmlChar *v = xmlGetProp(n, BAD_CAST name);
        std::string out = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
        return out;
    }

    // b:NAME="n" on a copy, when n is above 0 or always.
    bool set_count(xmlNode *n, const char *name, size_t count, bool always = false) {
        return (!count && !always) ||
               xmlNewNsProp(n, ns_, BAD_CAST name, BAD_CAST std::to_string(count).c_str());
    }

    struct verdict {
        xmlNode *node; // the first drive of a bay and result, kept
        size_t n;
    };
    const name_set &groups_;
    const name_set &attributes_;
    const summary_view &view_;
    const html_limits &limits_;
    std::vector<open_element> open_;
    long ordinal_ = 0;
    bool in_summary_ = false, pruning_ = false;
    xmlNs *ns_ = nullptr;
    std::unordered_map<std::string, verdict> verdicts_;
    summary_tally tally_;
};

// The profile as the stylesheet reads it from b:rows, b:fields and b:batch.
void set_profile(xmlNode *e, const rows_profile &p) {
    xmlSetProp(e, BAD_CAST "cols", BAD_CAST p.cols.c_str());
    if (!p.fields.empty()) {
        xmlSetProp(e, BAD_CAST "kind", BAD_CAST p.fields.c_str());
        return;
    }
    xmlSetProp(e, BAD_CAST "mixed", BAD_CAST(p.mixed ? "yes" : "no"));
    xmlSetProp(e, BAD_CAST "in-order", BAD_CAST(p.in_order ? "yes" : "no"));
    xmlSetProp(e, BAD_CAST "texts", BAD_CAST(p.texts ? "yes" : "no"));
}

// The page's bytes, through one output buffer on the page's file.
class page_writer {
  public:
    explicit page_writer(int fd) : out_(xmlOutputBufferCreateFd(fd, nullptr)) {}
    bool ok() const { return out_ && out_->error == 0; }
    void write(std::string_view s) {
        if (out_ && !s.empty())
            xmlOutputBufferWrite(out_.get(), static_cast<int>(s.size()), s.data());
    }
    // A node of a result and its subtree, as the page's serialiser writes them.
    void node(xmlDoc *doc, xmlNode *n) {
        if (!out_) return;
        htmlNodeDumpFormatOutput(out_.get(), doc, n, "UTF-8", 0);
    }
    // Everything written reached the file (the buffer writes out as it fills; the descriptor
    // stays open).
    bool close() {
        if (!out_) return false;
        xmlOutputBufferFlush(out_.get());
        bool ok = out_->error == 0;
        xmlOutputBufferClose(out_.release());
        return ok;
    }

  private:
    output_ptr out_;
};

// What a memory output buffer holds; empty when writing to it failed.
std::string text_of(xmlOutputBuffer *buf) {
    xmlOutputBufferFlush(buf);
    if (buf->error != 0) return {};
    return std::string(reinterpret_cast<const char *>(xmlOutputBufferGetContent(buf)),
                       xmlOutputBufferGetSize(buf));
}

// A result's top-level nodes as the page's serialiser writes them, in memory.
std::string serialise(xmlDoc *doc) {
    output_ptr buf(xmlAllocOutputBuffer(nullptr));
    if (!buf) return {};
    for (xmlNode *n = doc->children; n; n = n->next)
        if (n->type != XML_DTD_NODE) htmlNodeDumpFormatOutput(buf.get(), doc, n, "UTF-8", 0);
    return text_of(buf.get());
}

// What every part is rendered with, and where its rows go.
struct parts_context {
    xsltStylesheet *style;
    const char **params;
    page_writer &page;
    xml_doc_ptr render(xmlDoc *doc, const char *what) const {
        return apply_stylesheet(style, doc, params, what);
    }
};

// Batches of records depend on nothing but themselves: while the reader gathers the next
// ones, a few of them go through the stylesheet at once on threads of their own, and their rows
// are written in the run's order. The compiled stylesheet is only read; each batch has its own
// document, dictionary and transformation.
class transform_pool {
  public:
    explicit transform_pool(const parts_context &ctx) : ctx_(ctx) {}
    ~transform_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (pthread_t t : threads_)
            pthread_join(t, nullptr);
    }
    transform_pool(const transform_pool &) = delete;
    transform_pool &operator=(const transform_pool &) = delete;

    // Whether there are threads to hand batches to (started on first use: none where the
    // machine has a single processor or none can be started).
    bool ready() {
        if (tried_) return !threads_.empty();
        tried_ = true;
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        size_t want = cpus > 1 ? std::min<size_t>(MAX_THREADS, static_cast<size_t>(cpus - 1)) : 0;
        want = threads_within_limit(want, KEEP_FREE);
        generic_ = xmlGenericError;
        generic_ctx_ = xmlGenericErrorContext;
        structured_ = xmlStructuredError;
        structured_ctx_ = xmlStructuredErrorContext;
        for (size_t i = 0; i < want; i++) {
            pthread_t t;
            if (pthread_create(&t, nullptr, run, this) != 0) break;
            threads_.push_back(t);
        }
        return !threads_.empty();
    }

    // Batches handed over and not yet taken back.
    size_t waiting() const { return jobs_.size(); }
    // As many as may wait at once: one for each thread.
    size_t room() const { return threads_.size(); }

    void submit(xml_doc_ptr batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.emplace_back();
            jobs_.back().batch = std::move(batch);
        }
        work_.notify_one();
    }

    // The result of the oldest batch handed over, once it is there; null when it failed.
    xml_doc_ptr take() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return jobs_.front().done; });
        xml_doc_ptr result = std::move(jobs_.front().result);
        jobs_.pop_front();
        next_--;
        return result;
    }

  private:
    static constexpr size_t MAX_THREADS = 3;
    // Address space left to the page and the PDF after them: what the largest report's
    // renderings take on their own.
    static constexpr size_t KEEP_FREE = size_t{160} << 20;

    struct job {
        xml_doc_ptr batch, result;
        bool done = false;
    };

    static void *run(void *arg) {
        auto *pool = static_cast<transform_pool *>(arg);
        // libxml2 keeps its error handlers per thread: these report as the page's thread does.
        xmlSetGenericErrorFunc(pool->generic_ctx_, pool->generic_);
        xmlSetStructuredErrorFunc(pool->structured_ctx_, pool->structured_);
        pool->work();
        return nullptr;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
            if (stopping_) return;
            // The job stays where it is until it is done: the deque keeps it in place.
            job &j = jobs_[next_++];
            lock.unlock();
            xml_doc_ptr result = ctx_.render(j.batch.get(), "a batch of rows");
            j.batch.reset();
            lock.lock();
            j.result = std::move(result);
            j.done = true;
            done_.notify_all();
        }
    }

    const parts_context &ctx_;
    std::vector<pthread_t> threads_;
    bool tried_ = false;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<job> jobs_; // in the run's order
    size_t next_ = 0;      // the first job no thread has taken
    bool stopping_ = false;
    xmlGenericErrorFunc generic_ = nullptr;
    void *generic_ctx_ = nullptr;
    xmlStructuredErrorFunc structured_ = nullptr;
    void *structured_ctx_ = nullptr;
};

// The third reader: each run left out of the sections, in document order, rendered in batches.
class rows_pass {
  public:
    rows_pass(const parts_context &ctx, const html_limits &limits)
        : ctx_(ctx), limits_(limits), pool_(ctx) {}

    // Writes the rows of the run held by the element with this ordinal. false on failure.
    bool write_run(const char *xml_path, long ordinal, const rows_profile &profile) {
        if (!reader_ && !(reader_ = open_reader(xml_path))) return false;
        xmlTextReader *r = reader_.get();
        int rc;
        while (ordinal_ <= ordinal && (rc = xmlTextReaderRead(r)) == 1)
            if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT) ordinal_++;
        if (ordinal_ != ordinal + 1 || xmlTextReaderIsEmptyElement(r)) return false;
        const int depth = xmlTextReaderDepth(r);
        xml_doc_ptr batch;
        xmlNode *root = nullptr, *record = nullptr;
        size_t rows = 0;
        // Records handed to the pool go in smaller batches: several are in hand at once.
        size_t per_batch = profile.batch ? profile.batch : limits_.batch_rows;
        const bool pooled = pooled_kind(profile) && pool_.ready();
        if (pooled) per_batch = std::max<size_t>(1, per_batch / POOLED_SHARE);
        while ((rc = xmlTextReaderRead(r)) == 1) {
            int type = xmlTextReaderNodeType(r);
            int d = xmlTextReaderDepth(r);
            if (type == XML_READER_TYPE_END_ELEMENT && d == depth) break;
            if (type == XML_READER_TYPE_ELEMENT) {
                ordinal_++;
                if (d != depth + 1) continue;
                // A batch is full when the next record starts: the last one's text is in it,
                // and it is known not to be the run's last batch.
                if (rows == per_batch) {
                    if (!write_batch(batch, false, pooled)) return false;
                    rows = 0;
                }
                if (!batch && !(batch = new_batch(profile, &root))) return false;
                if (!(record = copy_node(r, type, root))) return false;
                rows++;
            } else if (is_text(type) && d == depth + 2 && record) {
                if (!copy_node(r, type, record)) return false;
            }
        }
        if (rc != 1 || (batch && !write_batch(batch, true, pooled))) return false;
        while (pool_.waiting() > 0)
            if (!write_result(pool_.take())) return false;
        return true;
    }

  private:
    static constexpr size_t POOLED_SHARE = 4;

    // Records stand each on its own, and a batch of them depends on no other. Bad-sector lines
    // carry their last run into the next batch, and fields make lines of several elements
    // that a batch must hold whole: both are rendered here, one batch after the other.
    static bool pooled_kind(const rows_profile &profile) {
        return !profile.lines && profile.fields.empty();
    }

    // A /b:batch document: records with their profile, or bad-sector lines after the runs the
    // batch before left over.
    xml_doc_ptr new_batch(const rows_profile &profile, xmlNode **root) {
        xml_doc_ptr batch = new_part("batch", root);
        if (!batch) return nullptr;
        if (!profile.lines) {
            xmlSetProp(*root, BAD_CAST "kind", BAD_CAST "records");
            set_profile(*root, profile); // (fields: their kind in its place)
            return batch;
        }
        xmlSetProp(*root, BAD_CAST "kind", BAD_CAST "lines");
        if (carry_.empty()) return batch;
        xmlNode *carry = xmlNewChild(*root, (*root)->ns, BAD_CAST "carry", nullptr);
        if (!carry) return nullptr;
        // Not xmlNewTextChild: it would put r in the batch namespace of its parent.
        for (const std::string &run : carry_)
            if (!xmlAddChild(carry, xmlNewDocRawNode(batch.get(), nullptr, BAD_CAST "r",
                                                     BAD_CAST run.c_str())))
                return nullptr;
        carry_.clear();
        return batch;
    }

    // Renders a batch and writes its rows; what it leaves over for the next batch is kept.
    // A pooled batch is handed over, and its rows written as their turn comes.
    bool write_batch(xml_doc_ptr &batch, bool last, bool pooled) {
        xmlSetProp(xmlDocGetRootElement(batch.get()), BAD_CAST "last",
                   BAD_CAST(last ? "yes" : "no"));
        if (pooled) {
            pool_.submit(std::move(batch));
            while (pool_.waiting() > pool_.room())
                if (!write_result(pool_.take())) return false;
            return true;
        }
        xml_doc_ptr result = ctx_.render(batch.get(), "a batch of rows");
        batch.reset();
        return write_result(std::move(result));
    }

    bool write_result(xml_doc_ptr result) {
        xmlNode *body = result ? xmlDocGetRootElement(result.get()) : nullptr;
        if (!body) return false;
        for (xmlNode *n = body->children; n; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && n->ns && is(n->ns->href, batch_ns)) {
                // Runs as the stylesheet leaves them ("first last"): the last one may still
                // go on into the next batch.
                for (xmlNode *r = n->children; r; r = r->next) {
                    xmlChar *text = xmlNodeGetContent(r);
                    carry_.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
                    xmlFree(text);
                }
                continue;
            }
            ctx_.page.node(result.get(), n);
        }
        return ctx_.page.ok();
    }

    const parts_context &ctx_;
    const html_limits &limits_;
    transform_pool pool_;
    reader_ptr reader_;
    long ordinal_ = 0;               // elements the reader has started
    std::vector<std::string> carry_; // bad-sector runs left over for the next batch
};

// The second reader: each group as a /b:section document, profiled runs left out.
class sections_pass {
  public:
    sections_pass(const parts_context &ctx, const outline_pass &outline, const html_limits &limits)
        : ctx_(ctx), outline_(outline), rows_(ctx, limits) {}

    bool run(const char *xml_path) {
        reader_ptr reader = open_reader(xml_path);
        if (!reader) return false;
        xmlTextReader *r = reader.get();
        int rc;
        long ordinal = 0;
        int spooled = -1; // depth of the element whose records are left out, or -1
        while ((rc = xmlTextReaderRead(r)) == 1) {
            int type = xmlTextReaderNodeType(r);
            int d = xmlTextReaderDepth(r);
            if (type == XML_READER_TYPE_END_ELEMENT) {
                if (d == spooled) spooled = -1;
                if (d == 1 && !write_section(xml_path)) return false;
                continue;
            }
            if (type == XML_READER_TYPE_ELEMENT) {
                const long ord = ordinal++;
                if (d == 0 || (spooled >= 0 && d > spooled)) continue;
                if (d == 1) {
                    xmlNode *root;
                    if (!(section_ = new_part("section", &root))) return false;
                    xmlSetProp(root, BAD_CAST "n", BAD_CAST std::to_string(++groups_).c_str());
                    parents_.assign(1, root);
                }
                xmlNode *e = copy_node(r, type, parents_[d - 1]);
                if (!e) return false;
                parents_.resize(d + 1);
                parents_[d] = e;
                auto p = outline_.profiles_.find(ord);
                if (p != outline_.profiles_.end()) {
                    const rows_profile &run = p->second;
                    const char *kind = run.lines ? "lines" : run.fields.empty() ? "rows" : "fields";
                    xmlNode *rows = xmlNewChild(e, xmlDocGetRootElement(section_.get())->ns,
                                                BAD_CAST kind, nullptr);
                    if (!rows) return false;
                    xmlSetProp(rows, BAD_CAST "n", BAD_CAST std::to_string(ord).c_str());
                    if (!run.lines) set_profile(rows, run);
                    spooled = d;
                }
                if (xmlTextReaderIsEmptyElement(r) && d == 1 && !write_section(xml_path))
                    return false;
            } else if (is_text(type) && d >= 2 && (spooled < 0 || d == spooled + 1)) {
                if (!copy_node(r, type, parents_[d - 1])) return false;
            }
        }
        return rc == 0;
    }

  private:
    // Renders the group just read; each dax-rows instruction in its page is where a run's rows go.
    bool write_section(const char *xml_path) {
        xml_doc_ptr result = ctx_.render(section_.get(), "a group of the report");
        section_.reset();
        if (!result) return false;
        std::string text = serialise(result.get());
        result.reset();
        if (text.empty()) return false;
        static constexpr std::string_view mark = "<?dax-rows ";
        std::string_view rest(text);
        for (size_t at; (at = rest.find(mark)) != std::string_view::npos;) {
            ctx_.page.write(rest.substr(0, at));
            rest.remove_prefix(at + mark.size());
            size_t close = rest.find('>');
            long ord = -1;
            if (close == std::string_view::npos ||
                std::from_chars(rest.data(), rest.data() + close, ord).ptr != rest.data() + close)
                return false;
            rest.remove_prefix(close + 1);
            auto run = outline_.profiles_.find(ord);
            if (run == outline_.profiles_.end() || !rows_.write_run(xml_path, ord, run->second))
                return false;
        }
        ctx_.page.write(rest);
        return ctx_.page.ok();
    }

    const parts_context &ctx_;
    const outline_pass &outline_;
    rows_pass rows_;
    xml_doc_ptr section_;
    std::vector<xmlNode *> parents_; // the copies of the open elements, by depth
    long groups_ = 0;
};

} // namespace

int write_html_in_parts(xsltStylesheet *style, page_params &params, const char *xml_path,
                        output_file &out, const html_limits &limits) {
    summary_view view;
    if (!summary_reads(style, &view)) return 1;
    outline_pass outline(view, limits);
    int rc = outline.run(xml_path);
    if (rc != 0) {
        if (rc < 0)
            HTML_LOG("out of memory");
        else
            evm_log(0, __FILE_NAME__, __LINE__,
                    "generate_report_html: '%s' is not well-formed, rendering it whole", xml_path);
        return rc < 0 ? -1 : 1;
    }

    // The page around the sections.
    params.render_part = "'outline'";
    std::string what = "the outline of '" + std::string(xml_path) + "'";
    xml_doc_ptr result = apply_stylesheet(style, outline.doc_.get(), params.get(), what.c_str());
    outline.doc_.reset();
    if (!result) return -1;
    output_ptr buf(xmlAllocOutputBuffer(nullptr));
    const std::string around =
        buf && xsltSaveResultTo(buf.get(), result.get(), style) >= 0 ? text_of(buf.get()) : "";
    if (around.empty()) {
        HTML_LOG("out of memory");
        return -1;
    }
    buf.reset();
    result.reset();
    static constexpr std::string_view mark = "<?dax-sections>";
    size_t at = around.find(mark);
    if (at == std::string::npos) {
        HTML_LOG("the stylesheet left no place for the sections of '%s'", xml_path);
        return -1;
    }

    params.render_part = "''";
    if (!open_output(out)) return -1;
    page_writer page(out.fd());
    page.write(std::string_view(around).substr(0, at));
    const parts_context ctx{style, params.get(), page};
    sections_pass sections(ctx, outline, limits);
    bool ok = sections.run(xml_path);
    page.write(std::string_view(around).substr(at + mark.size()));
    if (!page.close() || !ok) {
        HTML_LOG("cannot write '%s'%s", out.path().c_str(),
                 ok ? "" : ": the report could not be read again");
        return -1;
    }
    return 0;
}

} // namespace render
