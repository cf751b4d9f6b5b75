// The path policy: which files an event may make the daemon read, remove or write, and how the
// daemon makes its own files. Paths named by events (side files, files to sign and their
// signature files, destinations) are outside input: none of them may lead into the areas the
// daemon guards, and none is followed through a symbolic link at its last component.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "handles.h"

// A file an event named, opened for reading. Its directory stays open, so that the checks, the
// reading and the removal all concern the same directory, whatever is renamed meanwhile.
struct audit_event_file {
    unique_fd dir;    // the directory the path's parent named when it was opened
    std::string name; // the last component, looked up in dir without following a link
    unique_fd fd;     // the file, read-only
    struct stat st {};
};

// Opens path for reading on an event's behalf. Refused: a path that leads into a guarded area
// or names a guarded file, a symbolic link, anything but a regular file (a FIFO, device or
// directory is never opened for reading), a file with more than one link (it may be another
// name of a guarded file). A refusal is one level-4 line "<who>: '<path>' refused: <rule>".
// 0, or -errno (-EPERM for a refusal) with *out untouched.
int audit_open_event_file(const char *who, const char *path, audit_event_file *out);

// Removes the file if its name still names the inode that was opened: a file put in its place
// meanwhile is left where it is (logged at level 4). 0 or -errno.
int audit_remove_event_file(const char *who, const char *path, const audit_event_file &file);

// A place where an event asks the daemon to write: the directory, held open, and the name.
struct audit_event_target {
    unique_fd dir;
    std::string name;
    bool replace = false; // a signature target: an earlier signature file is there
};

// Opens the directory of path for writing path on an event's behalf. Refused (one level-4
// line, as above) when path leads into a guarded area or names a guarded file. 0, or -errno
// (-EPERM for a refusal) with *out untouched.
int audit_open_event_target(const char *who, const char *path, audit_event_target *out);

// Whether writing path on an event's behalf is refused, said without a log line (the write
// itself logs the refusal).
bool audit_target_refused(const char *path);

// A destination prefix as its event arrives: refused (logged, -EPERM) when its directory is a
// guarded area. A directory that does not exist yet is not refused here.
int audit_check_destination(const char *who, const char *prefix);

// One delivery copy: src copied durably to dst (copy_file_durably), unless dst is refused;
// with sha256, checked against it as it is copied. 0, or -errno with *why naming the rule or
// the step that failed.
int audit_copy_to_destination(const char *src, const char *dst, std::string *why,
                              const unsigned char *sha256 = nullptr);

// Where a sign request's signature file goes: the plain file name sign (no "/", not "." or
// "..") in the directory of the file to sign, where it may replace nothing but an earlier
// signature file. path names it in messages. 0, or -errno (-EPERM for a refusal, logged).
int audit_open_signature_target(const char *who, const audit_event_file &signed_file,
                                const char *sign, const char *path, audit_event_target *out);
// A file that goes beside a sign request's signature file (the signed file's manifest and
// its signature): the plain name in the signature file's directory, checked as the signature
// file is. An existing file there is replaced only when ours(dir, name) says that the daemon
// wrote it. path names it in messages. 0, or -errno (-EPERM for a refusal, logged).
int audit_open_signature_companion(const char *who, const audit_event_target &signature,
                                   const char *name, const char *path,
                                   const std::function<bool(int, const char *)> &ours,
                                   audit_event_target *out);
// Writes a signature file's text there, mode 0644 whatever the umask: it travels with the file
// it signs. A file that appeared at the name since it was checked is kept. 0 or -errno.
int audit_write_signature(const audit_event_target &target, const char *path,
                          const std::string &text);

// The daemon's own files (trecord, reserved report name, crash log): opened with
// flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC in their directory, itself opened without following
// a link in its place (such a link is refused with one level-4 line, -ELOOP). A symbolic link
// found at the name is removed (one level-4 line) and the file made anew, never written
// through. The descriptor, or -errno. Async-signal-safe: the crash handler makes its log with
// it.
int audit_create_own_file(const char *who, const char *path, int flags, mode_t mode);

// Guards the pass-phrase file too, wherever the settings put it (the key directory holds the
// default one).
void audit_paths_guard_passphrase(const char *path);
// Guards the log file the settings name (null: none): no event may have it read, removed or
// written over.
void audit_paths_guard_log_file(const char *path);
