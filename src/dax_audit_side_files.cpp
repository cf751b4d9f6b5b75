// Side-file merges: streams the XML side files that file-information, access-error and push
// events name, copies their elements and listed attributes into the report, and removes each
// file once it was opened. Owns the reader, the open-element bookkeeping and the file's removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "audit_xml.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_utils.h"
#include "handles.h"

namespace {

// A side file merged into the report being written, removed once the report is in place. Side
// files in one directory share its descriptor: a report may merge many.
struct merged_side_file {
    const char *who;
    std::string path;
    std::string name;
    struct stat st;
    std::shared_ptr<unique_fd> dir;
};
std::vector<merged_side_file> merged_side_files;
bool deferring = false; // inside a report's generation

bool already_merged(const struct stat &st)
{
    for (const merged_side_file &f : merged_side_files)
        if (f.st.st_dev == st.st_dev && f.st.st_ino == st.st_ino) return true;
    return false;
}

void note_merged(const char *who, const char *path, audit_event_file side)
{
    struct stat ds;
    if (fstat(side.dir.get(), &ds) != 0) return;
    std::shared_ptr<unique_fd> dir;
    for (const merged_side_file &f : merged_side_files) {
        struct stat fs;
        if (fstat(f.dir->get(), &fs) == 0 && fs.st_dev == ds.st_dev && fs.st_ino == ds.st_ino) {
            dir = f.dir;
            break;
        }
    }
    if (!dir) dir = std::make_shared<unique_fd>(std::move(side.dir));
    merged_side_files.push_back({who, path, std::move(side.name), side.st, std::move(dir)});
}

enum class merge_kind { file_info, file_err, push };

// Which function names lead a merge's messages: most carry the merge's own, two of the
// file-information merge carry the name of its old reading stage.
struct merge_desc {
    merge_kind kind;
    const char *fn;       // the merge's own messages
    const char *open_fn;  // "Unable to open"
    const char *parse_fn; // "failed to parse"
};

constexpr merge_desc FILE_INFO_MERGE{merge_kind::file_info, "audit_pull_file_info_records",
                                     "afx_read_report_file", "afx_read_report_file"};
constexpr merge_desc FILE_ERR_MERGE{merge_kind::file_err, "audit_pull_file_err_info_records",
                                    "audit_pull_file_err_info_records",
                                    "audit_pull_file_err_info_records"};
constexpr merge_desc PUSH_MERGE{merge_kind::push, "audit_pull_push_info_records",
                                "audit_pull_push_info_records", "audit_pull_push_info_records"};

const char *const FILE_INFO_ATTRS[] = {"Name", "Hash",       "VHash",   "Result",
                                       "UID",  "Path",       "Filesystem", "SerialNo"};
const char *const PUSH_ATTRS[] = {"Name", "Hash",      "VHash",  "Result",   "UID",
                                  "Path", "DestnPath", "Format", "HashType", "PushResult"};

// The side file's descriptor and a read-ahead block: libxml2 asks for about 4 KB at a time,
// and a million-entry side file would otherwise cost tens of thousands of reads.
struct side_input {
    unique_fd fd;
    std::vector<char> block;
    size_t pos = 0;
    size_t len = 0;
};

int side_input_read(void *ctx, char *out, int want)
{
    auto *in = static_cast<side_input *>(ctx);
    if (want <= 0) return 0;
    if (in->pos == in->len) {
        ssize_t n = audit_read_full(in->fd.get(), in->block.data(), in->block.size());
        if (n <= 0) return n < 0 ? -1 : 0;
        // What a side file brings in, it may take out: the report's allowance grows with it.
        if (audit_current_budget) audit_current_budget->input += static_cast<uint64_t>(n);
        in->pos = 0;
        in->len = static_cast<size_t>(n);
    }
    size_t n = std::min(in->len - in->pos, static_cast<size_t>(want));
    memcpy(out, in->block.data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

// The descriptor is closed by side_input, after the reader is gone.
int side_input_close(void *) { return 0; }

struct xml_text_owner {
    xmlChar *p;
    ~xml_text_owner() { xmlFree(p); }
};

// An element this merge started in the writer and has not ended yet.
struct open_element {
    std::string name;
    int depth; // the reader depth of its start
};

struct merge_state {
    const merge_desc &m;
    xmlTextWriterPtr writer;
    xmlTextReaderPtr reader;
    std::vector<open_element> open;
    bool destination_open = false; // file information: a copied Destination is open
    std::string leaf;              // the leaf being assembled (its space reused)
};

bool name_begins(const xmlChar *name, const char *prefix, int n)
{
    return xmlStrncmp(name, BAD_CAST prefix, n) == 0;
}

// Ends the innermost element this merge left open. False when the writer refuses.
bool end_open(merge_state &st)
{
    if (xmlTextWriterEndElement(st.writer) < 0) return false;
    st.open.pop_back();
    return true;
}

// The value of the attribute without namespace called name on the reader's current element, or
// null. Plain values are read in place; only a value made of several nodes (entity references
// kept as such) is assembled, into *owned, which the caller releases.
const xmlChar *attribute_value(xmlNodePtr node, const char *name, xmlChar **owned)
{
    for (xmlAttrPtr a = node ? node->properties : nullptr; a; a = a->next) {
        if (a->ns || !xmlStrEqual(a->name, BAD_CAST name)) continue;
        xmlNodePtr c = a->children;
        if (!c) return BAD_CAST "";
        if (c->type == XML_TEXT_NODE && !c->next) return c->content;
        *owned = xmlNodeListGetString(node->doc, c, 1);
        return *owned;
    }
    return nullptr;
}

// Visits the merge's listed attributes that the current element carries, in list order, as
// (name, value). The access-error merge lists Name only and logs its absence.
template <typename F> void each_listed_attribute(merge_state &st, F &&visit)
{
    // The element's node stays valid until the next read; its attributes are read from it
    // directly rather than copied out one look-up at a time.
    xmlNodePtr node = xmlTextReaderCurrentNode(st.reader);
    if (st.m.kind == merge_kind::file_err) {
        xml_text_owner owned{nullptr};
        const xmlChar *value = attribute_value(node, "Name", &owned.p);
        if (value)
            visit("Name", reinterpret_cast<const char *>(value));
        else
            AUDIT_LOG(0, "audit_pull_file_err_info_records: Attribute null!");
        return;
    }
    for (const char *attr : st.m.kind == merge_kind::file_info
                                ? std::span<const char *const>(FILE_INFO_ATTRS)
                                : std::span<const char *const>(PUSH_ATTRS)) {
        xml_text_owner owned{nullptr};
        const xmlChar *value = attribute_value(node, attr, &owned.p);
        if (value) visit(attr, reinterpret_cast<const char *>(value));
    }
}

// Starts a container named like the node, with the merge's listed attributes, and leaves it
// open. False (after its message) when the element cannot be started.
bool copy_element(merge_state &st, const xmlChar *name)
{
    const char *n = reinterpret_cast<const char *>(name);
    if (audit_xml_start_element(st.writer, n) < 0) {
        AUDIT_LOG(4, "%s: Failed to start element '%s'", st.m.fn, n);
        return false;
    }
    each_listed_attribute(st, [&](const char *attr, const char *value) {
        if (audit_xml_write_attribute(st.writer, attr, value) >= 0) return;
        if (st.m.kind == merge_kind::file_info)
            AUDIT_LOG(4, "audit_pull_file_info_records: Failed to write attrib '%s'", attr);
    });
    return true;
}

// An attribute value as it stands between double quotes: the characters that markup or
// attribute-value normalisation would change are written as references.
void append_attribute_text(std::string &out, const char *text)
{
    for (const char *p = text;;) {
        size_t plain = strcspn(p, "&<>\"\n\r\t");
        out.append(p, plain);
        p += plain;
        switch (*p) {
        case '\0': return;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += "&#9;"; break;
        }
        p++;
    }
}

// Copies a leaf: the element with its listed attributes, ended at once. A side file holds
// mostly leaves (one per file of a logical copy), so a leaf is assembled here and handed to
// the writer in one piece rather than attribute by attribute, which costs the writer several
// allocations each; a refusal then counts as the element's. False when the merge must stop.
bool copy_leaf(merge_state &st, const xmlChar *name)
{
    const char *n = reinterpret_cast<const char *>(name);
    std::string &leaf = st.leaf;
    std::string nbuf, vbuf;
    leaf.assign("<").append(audit_xml_name(n, nbuf));
    each_listed_attribute(st, [&](const char *attr, const char *value) {
        leaf.append(" ").append(attr).append("=\"");
        append_attribute_text(leaf, audit_xml_text(value, vbuf));
        leaf += '"';
    });
    leaf += "/>";
    if (leaf.size() > INT_MAX ||
        xmlTextWriterWriteRawLen(st.writer, BAD_CAST leaf.data(), static_cast<int>(leaf.size())) <
            0) {
        AUDIT_LOG(4, "%s: Failed to start element '%s'", st.m.fn, n);
        return false;
    }
    return true;
}

// Node rules. Each returns false when the merge must stop. Only element starts and ends count;
// an end tag that the side file's shape does not provide for is passed over, so that every
// element appears once and nothing after it nests inside it.
bool file_info_node(merge_state &st, const xmlChar *name, int type)
{
    if (type != XML_READER_TYPE_ELEMENT || name_begins(name, "FileInfo", 8)) return true;
    if (!name_begins(name, "Destination", 11)) return copy_leaf(st, name);
    if (st.destination_open) {
        if (!end_open(st)) {
            AUDIT_LOG(4, "audit_pull_file_info_records: Failed to close element 'Destination'");
            return false;
        }
        st.destination_open = false;
    }
    if (!copy_element(st, name)) return false;
    st.open.push_back({reinterpret_cast<const char *>(name), xmlTextReaderDepth(st.reader)});
    st.destination_open = true;
    return true;
}

bool file_err_node(merge_state &st, const xmlChar *name, int type)
{
    if (type != XML_READER_TYPE_ELEMENT || name_begins(name, "AccessErrors", 10)) return true;
    return copy_leaf(st, name);
}

bool push_node(merge_state &st, const xmlChar *name, int type)
{
    int depth = xmlTextReaderDepth(st.reader);
    if (type == XML_READER_TYPE_END_ELEMENT) {
        // Only the end of a container that is open in the writer; a CaseSegment that came with
        // an end tag was ended at its start.
        if (st.open.empty() || st.open.back().depth != depth) return true;
        if (!end_open(st)) {
            AUDIT_LOG(4, "audit_pull_push_info_records: Failed to close element '%s'",
                      reinterpret_cast<const char *>(name));
            return false;
        }
        return true;
    }
    if (type != XML_READER_TYPE_ELEMENT) return true;
    // A container written as an empty element has no end to wait for.
    if (name_begins(name, "CaseSegment", 7) || xmlTextReaderIsEmptyElement(st.reader) == 1)
        return copy_leaf(st, name);
    if (!copy_element(st, name)) return false;
    st.open.push_back({reinterpret_cast<const char *>(name), depth});
    return true;
}

// True once the report has used up its allowance: logged once per report.
bool budget_spent(const merge_desc &m, const char *path, const char *what)
{
    audit_report_budget *b = audit_current_budget;
    if (!b || !b->spent()) return false;
    if (!b->logged)
        AUDIT_LOG(4, "%s: the report has reached %llu bytes, %llu times its inputs; '%s' %s", m.fn,
                  static_cast<unsigned long long>(b->written),
                  static_cast<unsigned long long>(AUDIT_REPORT_BUDGET_FACTOR), path, what);
    else
        AUDIT_LOG(4, "%s: the report is at its size limit; '%s' %s", m.fn, path, what);
    b->logged = true;
    return true;
}

// The reading loop and the end of a merge: every element this merge opened is ended before it
// returns, whatever ended the reading.
void merge_side_file(merge_state &st, const char *path)
{
    bool stopped = false;
    int ret = xmlTextReaderRead(st.reader);
    while (ret == 1) {
        // The task engine never writes a document type: one in a side file can only serve to
        // declare entities, and the file is refused as malformed before any node is copied.
        if (xmlTextReaderNodeType(st.reader) == XML_READER_TYPE_DOCUMENT_TYPE) {
            AUDIT_LOG(0, "%s: '%s' holds a document type declaration", st.m.fn, path);
            ret = -1;
            break;
        }
        if (budget_spent(st.m, path, "is merged in part")) {
            stopped = true;
            break;
        }
        const xmlChar *name = xmlTextReaderConstName(st.reader);
        if (!name) {
            AUDIT_LOG(4, "%s: Failed to read element", st.m.fn);
            stopped = true;
            break;
        }
        int type = xmlTextReaderNodeType(st.reader);
        bool go_on = true;
        switch (st.m.kind) {
        case merge_kind::file_info:
            go_on = file_info_node(st, name, type);
            break;
        case merge_kind::file_err:
            go_on = file_err_node(st, name, type);
            break;
        case merge_kind::push:
            go_on = push_node(st, name, type);
            break;
        }
        if (!go_on) {
            stopped = true;
            break;
        }
        ret = xmlTextReaderRead(st.reader);
    }
    if (!stopped) {
        bool parse_failed = ret == -1;
        if (st.destination_open) {
            if (!end_open(st)) {
                AUDIT_LOG(4, "audit_pull_file_info_records: Failed to close element 'Destination'");
                parse_failed = false;
            }
            st.destination_open = false;
        }
        if (parse_failed) AUDIT_LOG(4, "%s: failed to parse '%s'", st.m.parse_fn, path);
    }
    while (!st.open.empty()) {
        std::string name = st.open.back().name;
        if (!end_open(st)) {
            AUDIT_LOG(4, "%s: Failed to close element '%s'", st.m.fn, name.c_str());
            break;
        }
    }
}

void audit_pull_side_file(gpointer line, gpointer writer, const merge_desc &m)
{
    char *rest = nullptr;
    strtol(static_cast<const char *>(line), &rest, 10);
    audit_kv kv(rest);
    if (!kv.text) {
        AUDIT_LOG(4, "%s: Failed to allocate memory", m.fn);
        return;
    }
    decompose_record(kv.text, &kv.list);
    const char *path = kv.get("FilePath");
    if (!path) {
        AUDIT_LOG(4, "%s: FilePath not found", m.fn);
        return;
    }
    AUDIT_LOG(0, "%s: FilePath found '%s'", m.fn, path);

    // Once the report is at its limit, no further side file is read; it stays where it is.
    if (budget_spent(m, path, "is left unmerged")) return;

    // The path is outside input: the policy decides whether it may be read and removed.
    audit_event_file side;
    side_input in;
    // A side file is merged into one report once, as if it were removed at once: named again,
    // it cannot be opened.
    if (audit_open_event_file(m.fn, path, &side) == 0 && !already_merged(side.st)) {
        in.fd = std::move(side.fd);
        in.block.resize(64 * 1024);
    }
    // No entity substitution, no DTD loading, no network and libxml2's default size and depth
    // limits: a side file can neither pull in another file nor blow up on expansion (and a
    // document type is refused outright, see merge_side_file).
    xml_reader_ptr reader(!in.fd ? nullptr
                                    : xmlReaderForIO(side_input_read, side_input_close, &in, path,
                                                     nullptr, XML_PARSE_NONET | XML_PARSE_COMPACT));
    if (!reader) {
        AUDIT_LOG(4, "%s: Unable to open '%s'", m.open_fn, path);
        return;
    }
    // The reader's errors go to the log under the merge's name, never to standard error, and
    // no more than a few of them per side file.
    audit_xml_scope messages(m.fn, path, AUDIT_XML_FILE_MESSAGES);
    xmlTextReaderSetStructuredErrorHandler(reader.get(), audit_xml_log_error,
                                           const_cast<char *>(m.fn));
    merge_state st{m, static_cast<xmlTextWriterPtr>(writer), reader.get(), {}, false, {}};
    merge_side_file(st, path);
    reader.reset();
    if (deferring && side.dir)
        note_merged(m.fn, path, std::move(side));
    else
        audit_remove_event_file(m.fn, path, side);
}

} // namespace

void audit_side_files_defer() { deferring = true; }

void audit_side_files_settle(bool remove)
{
    deferring = false;
    for (merged_side_file &f : merged_side_files) {
        if (!remove) continue;
        audit_event_file file;
        file.dir.reset(fcntl(f.dir->get(), F_DUPFD_CLOEXEC, 3));
        file.name = f.name;
        file.st = f.st;
        if (file.dir) audit_remove_event_file(f.who, f.path.c_str(), file);
    }
    merged_side_files.clear();
}

void audit_pull_file_info_records(gpointer line, gpointer writer)
{
    audit_pull_side_file(line, writer, FILE_INFO_MERGE);
}

void audit_pull_file_err_info_records(gpointer line, gpointer writer)
{
    audit_pull_side_file(line, writer, FILE_ERR_MERGE);
    AUDIT_LOG(0, "audit_pull_file_err_info_records: Out");
}

void audit_pull_push_info_records(gpointer line, gpointer writer)
{
    audit_pull_side_file(line, writer, PUSH_MERGE);
}
