// Record element writer: turns one trecord line into XML at the writer's current position,
// either as one wrapper element carrying the line's pairs as attributes, or as one child
// element per pair. Owns process_audit_record and write_audit_record.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "audit_log.h"
#include "audit_xml.h"
#include "dax_audit_catalogue.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_utils.h"
#include "handles.h"

namespace {

// Attribute names already written on the wrapper element in hand. Keys are unique in a
// key-value list, but two keys can repair to the same name ("a b" and "a_b"), and a repeated
// attribute would make the report malformed; set only while a line with a repaired key is
// written (the report is written on one thread).
thread_local std::set<std::string> *written_names = nullptr;

bool has_repaired_key(const audit_kv_list &list)
{
    std::string buf;
    for (const audit_kv_entry &e : list)
        if (audit_xml_name(e.key, buf) != e.key) return true;
    return false;
}

} // namespace

void write_audit_record(const char *key, const char *text, const audit_record_ctx *ctx)
{
    std::string nbuf;
    const char *name = audit_xml_name(key, nbuf);

    if (ctx->mode == 0) {
        if (audit_xml_write_element(ctx->writer, name, text) < 0)
            AUDIT_LOG(4, "write_audit_record: Failed to write element <%s>", text);
    } else if (ctx->mode == 1) {
        if (written_names && *name) {
            // A repaired name that collides gets "_" appended until it is unique, so that no
            // value is lost and no attribute repeats.
            std::string unique = name;
            while (!written_names->insert(unique).second) unique += '_';
            nbuf = unique;
            name = nbuf.c_str();
        }
        if (audit_xml_write_attribute(ctx->writer, name, text) < 0)
            AUDIT_LOG(4, "write_audit_record: Failed to write attrib <%s>", text);
    }
}

void process_audit_record(gpointer line, gpointer writer)
{
    const char *text = static_cast<const char *>(line);
    char *rest = nullptr;
    long event = strtol(text, &rest, 10);
    // A number outside the int range is outside the catalogue too.
    const char *wrapper = event >= INT_MIN && event <= INT_MAX
                              ? audit_record_element(static_cast<int>(event))
                              : nullptr;
    audit_record_ctx ctx{static_cast<xmlTextWriterPtr>(writer), wrapper ? 1 : 0};

    audit_kv kv(rest);
    if (!kv.text) {
        AUDIT_LOG(4, "process_audit_record: Failed to allocate memory");
        return;
    }
    decompose_record(kv.text, &kv.list);

    if (ctx.mode == 1) {
        if (xmlTextWriterStartElement(ctx.writer, BAD_CAST wrapper) < 0) {
            AUDIT_LOG(4, "process_audit_record: Error writing start element tag <%s>", wrapper);
            return;
        }
        std::set<std::string> names;
        if (has_repaired_key(kv.list)) written_names = &names;
        for (const audit_kv_entry &e : kv.list) write_audit_record(e.key, e.value, &ctx);
        written_names = nullptr;
        if (xmlTextWriterEndElement(ctx.writer) < 0)
            AUDIT_LOG(4, "process_audit_record: Error writing end tag");
    } else {
        for (const audit_kv_entry &e : kv.list) write_audit_record(e.key, e.value, &ctx);
    }
}
