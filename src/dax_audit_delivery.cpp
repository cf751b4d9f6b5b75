// Task end after the trecord is closed: report generation, then the durable copies of the
// four report files to every destination prefix of the task, and emptying its destination
// list. Owns copy_file_durably.
#include "dax_audit_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_report_gen.h"

namespace {

// A file descriptor that closes itself.
struct unique_fd {
    int fd = -1;
    explicit unique_fd(int fd) : fd(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd >= 0) close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

int fail(std::string *why, const char *step, int err)
{
    if (why) *why = std::string(step) + ": " + strerror(err);
    return -err;
}

// All of in to out: copy_file_range where the kernel can, read/write where it cannot.
int copy_bytes(int in, int out)
{
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these two files (other file system, old kernel, special
            // file): the plain loop below takes over from the current offsets.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                kernel_copy = false;
                continue;
            }
            return -errno;
        }
        char buf[1 << 16];
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            off += w;
        }
    }
}

} // namespace

int copy_file_durably(const char *src, const char *dst, std::string *why)
{
    unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(why, "open source", errno);
    struct stat st;
    if (fstat(in.fd, &st) < 0) return fail(why, "stat source", errno);
    if (S_ISDIR(st.st_mode)) return fail(why, "open source", EISDIR);

    std::string target = dst;
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return fail(why, "target name", EISDIR);
    std::string tmp = dir + "/." + base + ".XXXXXX";

    unique_fd out(mkostemp(tmp.data(), O_CLOEXEC));
    if (out.fd < 0) return fail(why, "create temporary file", errno);
    int err = 0;
    const char *step = nullptr;
    if (fchmod(out.fd, 0644) < 0) {
        err = errno;
        step = "chmod temporary file";
    } else if (int r = copy_bytes(in.fd, out.fd); r < 0) {
        err = -r;
        step = "copy";
    } else if (fsync(out.fd) < 0) {
        err = errno;
        step = "fsync";
    } else if (close(out.release()) < 0) {
        err = errno;
        step = "close";
    } else if (rename(tmp.c_str(), dst) < 0) {
        err = errno;
        step = "rename";
    }
    if (step) {
        unlink(tmp.c_str());
        return fail(why, step, err);
    }
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return fail(why, "open directory", errno);
    // Some file systems cannot sync a directory and say EINVAL; the file itself is synced.
    if (fsync(d.fd) < 0 && errno != EINVAL) return fail(why, "fsync directory", errno);
    return 0;
}

int process_audit_finish(int task, audit_rec *rec)
{
    AUDIT_LOG(0, "Processing audit report for task<%d>", task);
    int result = process_audit_report(task, rec);

    std::string report_dir = audit_path(AUDIT_REPORT_DIR);
    std::string html = audit_path(AUDIT_HTML_DIR) + "/" + rec->name + ".html";
    std::string pdf = audit_path(AUDIT_PDF_DIR) + "/" + rec->name + ".pdf";
    std::string sign = report_dir + "/" + rec->name + "_sign.xml";
    html.resize(std::min(html.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    pdf.resize(std::min(pdf.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    sign.resize(std::min(sign.size(), static_cast<size_t>(AUDIT_PATH_LEN - 1)));
    struct copy_plan {
        const char *source;
        const char *suffix;
    };
    // The fourth source is whatever path names now: the report, or the trecord after -1.
    const copy_plan plan[] = {
        {html.c_str(), ".html"},
        {pdf.c_str(), ".pdf"},
        {sign.c_str(), "_sign.xml"},
        {rec->path, ".xml"},
    };
    for (int i = 0; i < rec->ndst && i < AUDIT_MAX_DST; i++) {
        if (!rec->dst[i]) continue;
        for (const copy_plan &c : plan) {
            std::string target = std::string(rec->dst[i]) + c.suffix;
            std::string why;
            if (copy_file_durably(c.source, target.c_str(), &why) < 0) {
                std::string what = std::string("cp ") + c.source + " " + target + ": " + why;
                AUDIT_LOG(0, "failed to run '%s'", what.c_str());
            }
        }
        free(rec->dst[i]);
        rec->dst[i] = nullptr;
    }
    rec->ndst = 0;
    AUDIT_LOG(0, "Processed task finish <%d>: result=%d", task, result);
    return result;
}
