// Owners for the C handles the daemon holds: a deleter plus a std::unique_ptr alias each, and
// unique_fd for file descriptors, so that no early return can leak.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glib.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

template <auto Free> struct c_free {
    void operator()(auto *p) const noexcept
    {
        if (p) Free(p);
    }
};

inline void g_ptr_array_free_all(GPtrArray *a) { g_ptr_array_free(a, TRUE); }
inline void std_fclose(FILE *f) { fclose(f); }
inline void std_free(void *p) { free(p); }

using file_ptr = std::unique_ptr<FILE, c_free<std_fclose>>;
using malloc_ptr = std::unique_ptr<char, c_free<std_free>>;
using g_free_ptr = std::unique_ptr<char, c_free<g_free>>;
using ptr_array_ptr = std::unique_ptr<GPtrArray, c_free<g_ptr_array_free_all>>;
using xml_writer_ptr = std::unique_ptr<xmlTextWriter, c_free<xmlFreeTextWriter>>;
using xml_reader_ptr = std::unique_ptr<xmlTextReader, c_free<xmlFreeTextReader>>;
using bio_ptr = std::unique_ptr<BIO, c_free<BIO_free_all>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, c_free<EVP_PKEY_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, c_free<EVP_PKEY_CTX_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_free<EVP_MD_CTX_free>>;

// A file descriptor that closes itself. close_now() is for writers, whose close can report a
// write error that nothing else reports (NFS, quotas).
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor: 0, or -errno when the close reported an error.
    int close_now() noexcept
    {
        int fd = release();
        return fd >= 0 && close(fd) != 0 ? -errno : 0;
    }

  private:
    int fd_ = -1;
};

// One entry of a decomposed record: key and value both point into the record's own text.
struct audit_kv_entry {
    const char *key;
    const char *value;
};

// The key-value list of one decomposed record: entries in the order in which their keys first
// appeared, at most one per key (a key set again gets the new value in its first place).
// Nothing is interned for the life of the process: the list lives and dies with its record, so
// however many distinct keys senders invent, they cost memory only while their record is read.
class audit_kv_list {
  public:
    void clear()
    {
        entries_.clear();
        index_.reset();
    }
    void set(const char *key, const char *value);
    // The value of the key (exact text: case and blanks count), or null.
    const char *get(const char *key) const;
    const audit_kv_entry *begin() const { return entries_.data(); }
    const audit_kv_entry *end() const { return entries_.data() + entries_.size(); }
    std::size_t size() const { return entries_.size(); }

  private:
    // Entries are found by a scan while a list is short, as nearly all are; a long one (a
    // line packed with tiny keys) gets a hash index so that decomposing it stays linear.
    static constexpr std::size_t SCAN_MAX = 16;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t index_of(const char *key) const; // NONE when absent
    std::vector<audit_kv_entry> entries_;
    std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
};

// A decomposed record: the key-value list and the copy of the text its keys and values point
// into, released together.
struct audit_kv {
    audit_kv_list list;
    char *text = nullptr;

    audit_kv() = default;
    explicit audit_kv(const char *src) : text(strdup(src)) {}
    audit_kv(const audit_kv &) = delete;
    audit_kv &operator=(const audit_kv &) = delete;
    ~audit_kv() { free(text); }
    const char *get(const char *key) const { return list.get(key); }
};
