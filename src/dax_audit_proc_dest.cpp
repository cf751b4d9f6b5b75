// Destination events (a path prefix that a task's report files are delivered to, held in the
// task's slot) and sign requests (the digest and signature file of any file, tied to no task).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_crypto.h"
#include "audit_log.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_utils.h"
#include "handles.h"

namespace {

// Longest path of the file to sign and of its signature file, the NUL included.
constexpr int AUDIT_SIGN_PATH_LEN = 4096;

} // namespace

int process_audit_dest(int task, audit_rec *rec, const char *args)
{
    audit_kv kv(args);
    if (!kv.text) {
        AUDIT_LOG(5, "Failed to allocate memory for destination task='%d'", task);
        return 0;
    }
    AUDIT_LOG(0, "Processing Event: %s", args);
    malloc_ptr entry(static_cast<char *>(calloc(1, AUDIT_PATH_LEN)));
    if (!entry) {
        AUDIT_LOG(5, "Failed to allocate memory for destination task='%d'", task);
        return 0;
    }
    decompose_record(kv.text, &kv.list);
    const char *path = kv.get("Path");
    if (!path) return 0;
    if (!rec || rec->ndst < 0 || rec->ndst >= AUDIT_MAX_DST) {
        AUDIT_LOG(4, "process_audit_dest: task %d already has %d destinations; '%s' dropped", task,
                  rec ? rec->ndst : 0, path);
        return 0;
    }
    AUDIT_LOG(0, "Adding destination path(%d) '%s'", rec->ndst, path);
    // The entry is zero-filled: a path cut to 255 characters stays terminated.
    memcpy(entry.get(), path, strnlen(path, AUDIT_PATH_LEN - 1));
    rec->dst[rec->ndst++] = entry.release();
    return 0;
}

int process_audit_sign_file(int task, const char *args)
{
    audit_kv kv(args);
    if (!kv.text) {
        AUDIT_LOG(5, "Failed to allocate memory for destination task='%d'", task);
        return 0;
    }
    AUDIT_LOG(0, "Processing Event: %s", args);
    decompose_record(kv.text, &kv.list);
    const char *dir = kv.get("Path");
    const char *report = kv.get("Report");
    const char *sign = kv.get("Sign");
    if (!dir || !report || !sign) return 0;

    // A cut path would name another file: sign nothing rather than the wrong file, and never
    // write a signature somewhere the request did not name.
    char file[AUDIT_SIGN_PATH_LEN];
    char sign_file[AUDIT_SIGN_PATH_LEN];
    int file_len = snprintf(file, sizeof file, "%s/%s", dir, report);
    int sign_len = snprintf(sign_file, sizeof sign_file, "%s/%s", dir, sign);
    if (file_len < 0 || file_len >= AUDIT_SIGN_PATH_LEN || sign_len < 0 ||
        sign_len >= AUDIT_SIGN_PATH_LEN) {
        AUDIT_LOG(4,
                  "process_audit_sign_file: a path is longer than %d characters; '%s' not signed",
                  AUDIT_SIGN_PATH_LEN - 1, report);
        return 0;
    }

    AUDIT_LOG(0, "Signing file '%s' - '%s'", file, sign_file);
    unsigned char digest[16] = {};
    if (gen_md5(file, digest) != 0) {
        AUDIT_LOG(0, "failed to generate MD5");
        return 0;
    }
    if (sign_report(sign_file, digest) != 0) AUDIT_LOG(0, "failed to generate signature");
    return 0;
}
