// Shared by the two renderers: owners for the C handles they use, and writing an output file
// through a temporary file in the target directory that is renamed over the final name only
// once it is complete (a reader never sees a partial rendering under the final name).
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

// A temporary file beside `target`, named ".<name>.XXXXXX"; removed on destruction unless
// commit() renamed it over `target`.
class temp_output {
  public:
    explicit temp_output(const char *target);
    ~temp_output();
    temp_output(const temp_output &) = delete;
    temp_output &operator=(const temp_output &) = delete;

    // 0, or -errno when the temporary file cannot be made.
    int open();
    int fd() const { return fd_; }
    const std::string &path() const { return tmp_; }
    // Forces the data to storage, closes and renames over the target. 0 or -errno.
    int commit();

  private:
    std::string target_;
    std::string tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

// The file name without directory and without its last extension ("/a/b/name.html" -> "name").
std::string base_name_of(const char *path);

} // namespace render
