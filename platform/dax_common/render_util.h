// Shared by the two renderers: owners for the C handles they use, and the output file they
// write. A renderer writes straight to the path it is given; a caller that wants the rendering
// to appear whole (the daemon) hands it a temporary file and renames that into place.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

namespace render {

template <auto Free> struct c_free {
    void operator()(auto *p) const noexcept { Free(p); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, c_free<xmlFreeDoc>>;
using xml_parser_ctxt_ptr = std::unique_ptr<xmlParserCtxt, c_free<xmlFreeParserCtxt>>;

// The output file at a path, created or truncated (never through a symlink); closed on
// destruction. A failed rendering may leave part of its output there: the caller removes it.
class output_file {
  public:
    explicit output_file(const char *path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // 0, or -errno when the file cannot be opened.
    int open();
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Closes the file. 0, or -errno when the close reports a write error.
    int commit();

  private:
    std::string path_;
    int fd_ = -1;
};

// The file name without directory and without its last extension ("/a/b/name.html" -> "name").
std::string base_name_of(const char *path);

// How many of `wanted` helper threads the process can start and still keep `keep` bytes of
// its address-space limit (RLIMIT_AS) free: each thread reserves a stack and, on first use,
// a malloc arena of its own, which a worker under a small limit cannot spare. `wanted` where
// there is no limit.
size_t threads_within_limit(size_t wanted, size_t keep);

} // namespace render
