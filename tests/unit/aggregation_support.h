// Test support for the report's section writers: an in-memory report writer wrapped in a root
// element, the parse-back (well-formedness and namespace-well-formedness) with XPath checks,
// captured log lines, and a scratch directory for side files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xmlwriter.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "evmclient.h"

namespace agg_test {

// A report being written into memory, inside <Root>.
struct mem_report {
    xmlBufferPtr buf = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buf, 0);

    mem_report()
    {
        xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
        xmlTextWriterStartElement(writer, BAD_CAST "Root");
    }
    ~mem_report()
    {
        if (writer) xmlFreeTextWriter(writer);
        xmlBufferFree(buf);
    }
    mem_report(const mem_report &) = delete;
    mem_report &operator=(const mem_report &) = delete;

    // Closes everything still open and returns the document.
    std::string finish()
    {
        xmlTextWriterEndDocument(writer);
        xmlFreeTextWriter(writer);
        writer = nullptr;
        return std::string(reinterpret_cast<const char *>(xmlBufferContent(buf)),
                           static_cast<size_t>(xmlBufferLength(buf)));
    }
};

// A parsed report; ok is false when the text is not well-formed (or not namespace-clean).
struct parsed {
    xmlDocPtr doc = nullptr;
    bool ok = false;

    explicit parsed(const std::string &xml)
    {
        xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
        doc = xmlCtxtReadMemory(ctxt, xml.data(), static_cast<int>(xml.size()), "report.xml",
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ok = doc && ctxt->wellFormed && ctxt->nsWellFormed;
        xmlFreeParserCtxt(ctxt);
    }
    ~parsed() { xmlFreeDoc(doc); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;

    // The string value of an XPath expression ("" on failure).
    std::string str(const std::string &expr) const
    {
        if (!doc) return "";
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST("string(" + expr + ")").c_str(), ctx);
        std::string out = obj && obj->stringval ? reinterpret_cast<const char *>(obj->stringval) : "";
        xmlXPathFreeObject(obj);
        xmlXPathFreeContext(ctx);
        return out;
    }
    // The names of the element children of the nodes an expression selects, in order,
    // separated by blanks: a compact picture of structure.
    std::string children(const std::string &expr) const
    {
        std::string out;
        if (!doc) return out;
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
        if (obj && obj->nodesetval) {
            for (int i = 0; i < obj->nodesetval->nodeNr; i++)
                for (xmlNodePtr c = obj->nodesetval->nodeTab[i]->children; c; c = c->next)
                    if (c->type == XML_ELEMENT_NODE) {
                        if (!out.empty()) out += ' ';
                        out += reinterpret_cast<const char *>(c->name);
                    }
        }
        xmlXPathFreeObject(obj);
        xmlXPathFreeContext(ctx);
        return out;
    }
    // "label:n " for each node that path selects: the string value of label and the number of
    // nodes that counted selects, both relative to the node. A compact picture of a section.
    std::string labelled_counts(const std::string &path, const std::string &label,
                                const std::string &counted) const
    {
        std::string out;
        int n = std::stoi(str("count(" + path + ")"));
        for (int i = 1; i <= n; i++) {
            std::string node = "(" + path + ")[" + std::to_string(i) + "]";
            out += str(node + "/" + label) + ":" + str("count(" + node + "/" + counted + ")") + " ";
        }
        return out;
    }
    // The attributes of the first node an expression selects, as name=value, in document order.
    std::string attrs(const std::string &expr) const
    {
        std::string out;
        if (!doc) return out;
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
        if (obj && obj->nodesetval && obj->nodesetval->nodeNr > 0) {
            for (xmlAttrPtr a = obj->nodesetval->nodeTab[0]->properties; a; a = a->next) {
                xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
                if (!out.empty()) out += ' ';
                out += std::string(reinterpret_cast<const char *>(a->name)) + "=" +
                       reinterpret_cast<const char *>(v);
                xmlFree(v);
            }
        }
        xmlXPathFreeObject(obj);
        xmlXPathFreeContext(ctx);
        return out;
    }
};

// A scratch directory, removed with everything in it.
struct scratch_dir {
    std::string dir;
    scratch_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dax-agg-XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~scratch_dir()
    {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
};

struct log_line {
    int level;
    std::string message;
};

// Captures the log lines written while it lives: the log sink goes to a file, and standard
// error is appended to the same file for a log stand-in that ignores the sink.
struct log_capture {
    scratch_dir dir;
    std::string file = dir.path("log");
    int saved_stderr = -1;

    log_capture()
    {
        fflush(stderr);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        saved_stderr = dup(2);
        dup2(fd, 2);
        close(fd);
        evm_set_log_sink(file.c_str(), 0);
    }
    ~log_capture()
    {
        evm_set_log_sink(nullptr, 1);
        fflush(stderr);
        dup2(saved_stderr, 2);
        close(saved_stderr);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<log_line> lines() const
    {
        fflush(stderr);
        std::vector<log_line> out;
        std::ifstream in(file);
        static const std::regex re(R"((?:^| )(\d+) [^ :]+\.cpp:\d+: (.*)$)");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, re)) out.push_back({std::stoi(m[1]), m[2]});
        }
        return out;
    }
    // The messages only, one per line, in order.
    std::string messages() const
    {
        std::string out;
        for (const log_line &l : lines()) out += l.message + "\n";
        return out;
    }
    // The level of the first line with exactly this message; -1 when there is none.
    int level_of(const std::string &message) const
    {
        for (const log_line &l : lines())
            if (l.message == message) return l.level;
        return -1;
    }
};

} // namespace agg_test

namespace agg_test {

// A writer whose output has failed: every further call is refused, as on a full disk.
struct failing_writer {
    xmlTextWriterPtr writer = nullptr;

    failing_writer()
    {
        xmlOutputBufferPtr out = xmlOutputBufferCreateIO(
            [](void *, const char *, int) { return -1; }, [](void *) { return 0; }, nullptr,
            nullptr);
        writer = xmlNewTextWriter(out);
        xmlTextWriterStartElement(writer, BAD_CAST "Root");
        std::string big(8192, 'x');
        xmlTextWriterWriteString(writer, BAD_CAST big.c_str());
    }
    ~failing_writer() { xmlFreeTextWriter(writer); }
    failing_writer(const failing_writer &) = delete;
    failing_writer &operator=(const failing_writer &) = delete;
};

} // namespace agg_test
