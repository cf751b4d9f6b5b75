// Test support: temporary roots laid out like a unit, running commands and the real daemon,
// and waiting on conditions with a deadline (never sleeping for a fixed time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dax_test {

std::string source_dir();
std::string bin(const std::string &name); // build/bin/<name>

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool exists(const std::string &path);
// A file-information side file at path with n entries ("dir/fileI.dat", one destination): big
// enough, for a large n, to keep a task end busy. Returns path.
std::string write_file_info(const std::string &path, int n);
// The names in a directory, sorted.
std::vector<std::string> dir_entries(const std::string &dir);
// True when a listener accepts connections on the Unix socket at path.
bool socket_accepts(const std::string &path);

// Waits until pred() holds, checking every few milliseconds; false at the deadline.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs argv (argv[0] a path) to completion, feeding input on standard input.
run_result run(const std::vector<std::string> &argv, const std::string &input = "");
// The README's recipe without our tool: `sha256sum -c` run in the manifest's directory, and
// `openssl dgst -sha256 -verify` of data against its detached signature.
run_result sha256sum_check(const std::string &manifest);
run_result openssl_verify(const std::string &pubkey, const std::string &data,
                          const std::string &sig);

// A temporary root laid out like a unit: var/run, var/log, var/crash, var/lib/norvalis,
// home/norvalis, etc/norvalis/{keys,pic}, the stylesheet, the PIC files, a signing key under a
// random pass phrase (kept in a 0600 file). Removed on destruction unless DAX_KEEP_ROOT is set.
struct temp_root {
    std::string dir;
    std::string passphrase;      // the key's pass phrase
    std::string passphrase_file; // <root>/etc/norvalis/keys/passphrase
    std::string key_file;        // <root>/etc/norvalis/keys/norvalis_rsa.pem
    std::string pubkey_file;     // <root>/etc/norvalis/keys/norvalis_pub.pem

    explicit temp_root(bool with_key = true);
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    std::string path(const std::string &abs) const { return dir + abs; }
    std::string log_file() const { return dir + "/daxauditd.log"; }
    std::string log() const; // the daemon's log so far ("" when none)
    // Makes DAXAUDIT_ROOT name this root in the test process itself (for in-process calls).
    void use_in_process() const;
    // What a daemon's start-up makes, for in-process tests: the four working areas and the
    // stylesheet link.
    void make_working_areas() const;
};

// The real daxauditd in the foreground under a root, logging to root.log_file().
struct daemon_proc {
    const temp_root &root;
    pid_t pid = -1;
    int exit_status = -1; // once it has exited

    explicit daemon_proc(const temp_root &root) : root(root) {}
    ~daemon_proc(); // kills a daemon still running
    // Starts it and waits until its event socket exists. False if it exited or timed out.
    bool start(const std::vector<std::string> &extra_args = {});
    // Sends sig and waits for the exit; returns the exit status (128 + signal if killed).
    int stop(int sig = 15);
    // Waits for the exit without signalling; -1 at the deadline.
    int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    bool running();
};

// Runs `daxaudit --root <root> args...`.
run_result daxaudit(const temp_root &root, const std::vector<std::string> &args,
                    const std::string &input = "");

// The log lines so far that contain needle.
std::vector<std::string> log_lines(const temp_root &root, const std::string &needle);
// Waits until the daemon's log holds a line containing needle.
bool wait_for_log(const temp_root &root, const std::string &needle,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Digests path and signs it into the signature file sig with the key and pass phrase under
// root, in this process, as the daemon does at a task's end.
void sign_with(const temp_root &root, const std::string &path, const std::string &sig);

} // namespace dax_test
