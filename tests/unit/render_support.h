// Helpers shared by the rendering tests: fixture reports, the values a report holds, the text
// of an HTML page, directory listings, and a large file-information report made on the fly.
#pragma once

#include "dax_common.h"
#include "dax_test.h"
#include "evmclient.h"

#include <dirent.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace render_test {

inline std::string fixture(const std::string &name)
{
    return dax_test::source_dir() + "/tests/fixtures/reports/" + name;
}

inline std::string stylesheet() { return dax_test::source_dir() + "/data/audit.xslt"; }

// All whitespace removed: rendered text wraps and spaces differ from the source.
inline std::string squash(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s)
        if (!isspace(c)) out.push_back(static_cast<char>(c));
    return out;
}

inline void collect_values(xmlNode *n, std::vector<std::string> &out)
{
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        for (xmlAttr *a = n->properties; a; a = a->next) {
            xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
            if (v && *v) out.emplace_back(reinterpret_cast<const char *>(v));
            xmlFree(v);
        }
        bool has_child = false;
        for (xmlNode *c = n->children; c; c = c->next) has_child |= c->type == XML_ELEMENT_NODE;
        if (!has_child) {
            xmlChar *v = xmlNodeGetContent(n);
            if (v && *v) out.emplace_back(reinterpret_cast<const char *>(v));
            xmlFree(v);
        }
        collect_values(n->children, out);
    }
}

// Every attribute value and element text that the report holds (read as the renderer reads
// it: in recover mode, so a partial report yields what it holds).
inline std::vector<std::string> report_values(const std::string &xml_path)
{
    std::vector<std::string> out;
    xmlDoc *doc = xmlReadFile(xml_path.c_str(), nullptr,
                              XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return out;
    collect_values(xmlDocGetRootElement(doc), out);
    xmlFreeDoc(doc);
    return out;
}

inline std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    return names;
}

// Open descriptors of this process (listing.size() counts ".", ".." and the listing's own).
inline size_t open_fds() { return listing("/proc/self/fd").size(); }

// A report with one file-information destination listing n files.
inline std::string file_report(int n)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport><General><Vendor>Norvalis</Vendor>"
                    "<Product>RVQ</Product><UnitSerial>RVQ0000001</UnitSerial><Date>Dec 16, 2026</Date></General>"
                    "<Operation><Method>FileCopy</Method><Duration>00:41:07</Duration></Operation><FileInfo>"
                    "<Destination Name=\"dst1\" Path=\"/mnt/dst1/files\" Filesystem=\"exFAT\" SerialNo=\"S1\">";
    char buf[512];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf,
                 "<File Name=\"file%05d.dat\" Hash=\"%08x%08x%08x%08x\" Result=\"OK\" "
                 "Path=\"/Users/examiner/evidence/folder%03d/file%05d.dat\"/>",
                 i, i * 2654435761u, i ^ 0x5bd1e995, i * 40503u, i + 1, i % 100, i);
        s += buf;
    }
    return s + "</Destination></FileInfo></AuditReport>\n";
}

// Log lines of the evm client go to a file while one of these lives.
struct log_capture {
    std::string path;
    explicit log_capture(const std::string &file) : path(file) { evm_set_log_sink(path.c_str(), 0); }
    ~log_capture() { evm_set_log_sink(nullptr, 1); }
    std::string text() const { return dax_test::read_file(path); }
};

// Runs render in a child whose address space is capped at mb megabytes (not under
// AddressSanitizer, whose shadow memory alone takes terabytes of address space). "ok" when it
// returned 0, else what became of it.
template <typename F> std::string run_in_address_space(unsigned mb, F &&render)
{
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        struct rlimit lim = {mb << 20, mb << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
#else
        (void)mb;
#endif
        _exit(render() == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "ok" : "exit " + std::to_string(WEXITSTATUS(status));
}

// A scratch directory with xml/, html/ and pdf/ below it, under a temporary root.
struct scratch {
    dax_test::temp_root root{false};
    std::string xml_dir = root.dir + "/var/log/dax_audit";
    std::string html_dir = xml_dir + "/html";
    std::string pdf_dir = xml_dir + "/pdf";
    scratch()
    {
        mkdir(xml_dir.c_str(), 0755);
        mkdir(html_dir.c_str(), 0755);
        mkdir(pdf_dir.c_str(), 0755);
    }
};

} // namespace render_test
