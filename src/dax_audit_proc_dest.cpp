// Destination events (a path prefix that a task's report files are delivered to, held in the
// task's slot) and sign requests (the digest and signature file of any file, tied to no task).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_crypto.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit_destinations.h"
#include "dax_audit_manifest.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_recovery.h"
#include "dax_audit_status.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_audit_worker.h"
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
    // Nothing is ever delivered into what the daemon guards (its reports among them).
    if (audit_check_destination("process_audit_dest", path) < 0) return 0;
    if (!rec || rec->ndst < 0 || audit_dst_full(rec)) {
        if (audit_log_admit(audit_flood::destinations))
            AUDIT_LOG(4, "process_audit_dest: task %d already has %d destinations; '%s' dropped",
                      task, rec ? rec->ndst : 0, path);
        return 0;
    }
    AUDIT_LOG(0, "Adding destination path(%d) '%s'", rec->ndst, path);
    // The entry is zero-filled: a path cut to 255 characters stays terminated.
    memcpy(entry.get(), path, strnlen(path, AUDIT_PATH_LEN - 1));
    audit_dst_adopt(rec, std::move(entry));
    // Written down beside the trecord, so that a restarted daemon still delivers there.
    audit_note_destination(task, rec, path);
    audit_status_changed();
    return 0;
}

// The signature file of a sign request goes beside the file it signs, in the directory the
// checks were made on; a request is refused rather than let it write anywhere else.
int process_audit_sign_file(int task, const char *args)
{
    audit_kv kv(args);
    if (!kv.text) {
        AUDIT_LOG(5, "Failed to allocate memory for destination task='%d'", task);
        return 0;
    }
    AUDIT_LOG(0, "Processing Event: %s", args);
    // Whoever may send events may have any file it can place signed with the unit's key: the
    // log keeps who asked for which signature.
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    bool known = evm_get_event_sender(evmp, &uid, &pid) == 0;
    // A request refused for its sender's count is logged as such (a flood costs two lines), and
    // is not recorded as asked for.
    std::string text = args;
    auto job = [task, text] { return audit_sign_file_job(task, text.c_str()); };
    if (!audit_worker_sign_admits(uid)) return audit_worker_sign(task, uid, text, job);
    if (known)
        AUDIT_LOG(4, "process_audit_sign_file: sign request from uid %u pid %d: %s",
                  static_cast<unsigned>(uid), static_cast<int>(pid), args);
    else
        AUDIT_LOG(4, "process_audit_sign_file: sign request from an unknown sender: %s", args);
    // The digest of a large image takes long: a worker makes it, the listener goes on. An
    // unknown sender counts as one sender.
    return audit_worker_sign(task, uid, text, job);
}

int audit_sign_file_job(int task, const char *args)
{
    audit_kv kv(args);
    if (!kv.text) {
        AUDIT_LOG(5, "Failed to allocate memory for destination task='%d'", task);
        return 0;
    }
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
    // Beside the file to sign: the same as Path/Sign unless Report names a subdirectory.
    int dir_len = static_cast<int>(strrchr(file, '/') - file);
    int sign_len = snprintf(sign_file, sizeof sign_file, "%.*s/%s", dir_len, file, sign);
    if (file_len < 0 || file_len >= AUDIT_SIGN_PATH_LEN || sign_len < 0 ||
        sign_len >= AUDIT_SIGN_PATH_LEN) {
        AUDIT_LOG(4,
                  "process_audit_sign_file: a path is longer than %d characters; '%s' not signed",
                  AUDIT_SIGN_PATH_LEN - 1, report);
        return 0;
    }

    AUDIT_LOG(0, "Signing file '%s' - '%s'", file, sign_file);
    unsigned char digest[16] = {};
    unsigned char sha256[AUDIT_SHA256_LEN] = {};
    audit_event_file in;
    if (audit_open_event_file("process_audit_sign_file", file, &in) != 0) {
        gen_md5_fd(-1, file, digest);
        AUDIT_LOG(0, "failed to generate MD5");
        return 0;
    }
    audit_event_target out;
    if (audit_open_signature_target("process_audit_sign_file", in, sign, sign_file, &out) != 0) {
        AUDIT_LOG(0, "failed to generate signature");
        return 0;
    }
    // A report's delivered signature file stays what its signed manifest lists.
    if (out.replace) {
        if (std::string m = audit_manifest_report_listing(out.dir.get(), out.name); !m.empty()) {
            AUDIT_LOG(4, "process_audit_sign_file: '%s' refused: the signed report manifest '%s' "
                         "beside it lists it",
                      sign_file, m.c_str());
            AUDIT_LOG(0, "failed to generate signature");
            return 0;
        }
    }
    if (gen_md5_fd(in.fd.get(), file, digest, sha256) != 0) {
        AUDIT_LOG(0, "failed to generate MD5");
        return 0;
    }
    in.fd.reset();
    std::string text;
    if (audit_signature_text(sign_file, digest, &text) != 0) {
        AUDIT_LOG(0, "failed to generate signature");
        return 0;
    }
    if (int rc = audit_write_signature(out, sign_file, text); rc != 0) {
        AUDIT_LOG(4, "Generating signature file <%s> failed!", sign_file);
        AUDIT_LOG(4, "process_audit_sign_file: %s", strerror(-rc));
        AUDIT_LOG(0, "failed to generate signature");
        return 0;
    }
    // The file's SHA-256 too, in a signed manifest beside the signature file.
    audit_manifest_sign_request(out, sign_file, in.name.c_str(), sha256);
    return 0;
}
