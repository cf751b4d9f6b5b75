// Fuzz support: one temporary root per fuzzing process, and the well-formedness oracle.
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <libxml/parser.h>

#include "evmclient.h"

namespace dax_fuzz {

const std::string &fuzz_root()
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string &root = *new std::string([] {
        char tmpl[] = "/tmp/daxfuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        std::string r = tmpl;
        for (const char *d : {"/var/run/dax_audit", "/var/log/dax_audit/html",
                              "/var/log/dax_audit/pdf", "/etc/norvalis/keys", "/side"})
            std::filesystem::create_directories(r + d);
        setenv("DAXAUDIT_ROOT", r.c_str(), 1);
        // Logs go to a file that is rewritten now and then; nothing is read from it.
        evm_set_log_sink((r + "/fuzz.log").c_str(), 0);
        atexit([] { std::filesystem::remove_all(fuzz_root()); });
        return r;
    }());
    return root;
}

void write_bytes(const std::string &path, const void *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) abort();
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

void require_well_formed(const std::string &path)
{
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                           XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    if (!doc) {
        fprintf(stderr, "fuzz: '%s' is not well-formed XML\n", path.c_str());
        abort();
    }
    xmlFreeDoc(doc);
}

} // namespace dax_fuzz
