// Test support: temporary roots, processes and waiting with deadlines.
#include "dax_test.h"

#include "audit_crypto.h"
#include "dax_audit.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace dax_test {

std::string source_dir() { return DAX_SOURCE_DIR; }
std::string bin(const std::string &name) { return std::string(DAX_BIN_DIR) + "/" + name; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
}

bool socket_accepts(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

run_result sha256sum_check(const std::string &manifest)
{
    size_t slash = manifest.rfind('/');
    std::string dir = slash == std::string::npos ? "." : manifest.substr(0, slash);
    return run({"/usr/bin/env", "-C", dir, "/usr/bin/sha256sum", "-c", "--quiet", manifest});
}

run_result openssl_verify(const std::string &pubkey, const std::string &data,
                          const std::string &sig)
{
    return run({"/usr/bin/openssl", "dgst", "-sha256", "-verify", pubkey, "-signature", sig, data});
}

std::string write_file_info(const std::string &path, int n)
{
    std::ofstream out(path);
    out << "<FileInfo><Destination UID=\"u1\" Path=\"/mnt/d1\">";
    for (int i = 0; i < n; i++)
        out << "<File Name=\"dir/file" << i << ".dat\" Hash=\"d41d8cd98f00b204e9800998ecf8427e\""
            << " Result=\"OK\"/>";
    out << "</Destination></FileInfo>";
    return path;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

int decode_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

std::string random_text(size_t n)
{
    static const char chars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device rd;
    std::string s;
    for (size_t i = 0; i < n; i++) s += chars[rd() % (sizeof chars - 1)];
    return s;
}

// One signing key per test process, made with openssl and copied into every root.
struct key_cache {
    std::string dir, passphrase;
};

const key_cache &cached_key()
{
    static key_cache cache;
    static std::once_flag once;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/daxtest-key-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        cache.dir = tmpl;
        cache.passphrase = random_text(14);
        write_file(cache.dir + "/passphrase", cache.passphrase + "\n", 0600);
        run_result r = run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                            "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass",
                            "file:" + cache.dir + "/passphrase", "-out", cache.dir + "/key.pem"});
        if (r.status != 0) throw std::runtime_error("openssl genpkey failed: " + r.err);
        r = run({"/usr/bin/openssl", "pkey", "-in", cache.dir + "/key.pem", "-passin",
                 "file:" + cache.dir + "/passphrase", "-pubout", "-out", cache.dir + "/pub.pem"});
        if (r.status != 0) throw std::runtime_error("openssl pkey failed: " + r.err);
        std::atexit([] { fs::remove_all(cache.dir); });
    });
    return cache;
}

} // namespace

run_result run(const std::vector<std::string> &argv, const std::string &input)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<char *> args = c_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result r;
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    signal(SIGPIPE, SIG_IGN);
    while (true) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
        if (poll(fds, in[1] >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (!fds[i].revents) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
        if (in[1] >= 0 && fds[2].revents) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        if (out[0] < 0 && err[0] < 0) break;
    }
    if (in[1] >= 0) close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = decode_status(status);
    return r;
}

temp_root::temp_root(bool with_key)
{
    char tmpl[] = "/tmp/daxtest-root-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    for (const char *d : {"/var/run", "/var/log", "/var/crash", "/var/lib/norvalis",
                          "/home/norvalis", "/etc/norvalis/keys", "/etc/norvalis/pic"})
        fs::create_directories(dir + d);
    fs::copy_file(source_dir() + "/data/audit.xslt", dir + "/etc/norvalis/audit.xslt");
    write_file(dir + "/etc/norvalis/pic/platform", "HW=RVQ_DEFAULT\n");
    write_file(dir + "/etc/norvalis/pic/serial", "RVQ0123456789\n");
    passphrase_file = dir + "/etc/norvalis/keys/passphrase";
    key_file = dir + "/etc/norvalis/keys/norvalis_rsa.pem";
    pubkey_file = dir + "/etc/norvalis/keys/norvalis_pub.pem";
    if (with_key) {
        const key_cache &k = cached_key();
        passphrase = k.passphrase;
        write_file(passphrase_file, passphrase + "\n", 0600);
        write_file(key_file, read_file(k.dir + "/key.pem"), 0600);
        write_file(pubkey_file, read_file(k.dir + "/pub.pem"), 0644);
    }
}

temp_root::~temp_root()
{
    if (getenv("DAX_KEEP_ROOT")) return;
    std::error_code ec;
    // A test may have left a directory unreadable; make it removable again.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    chmod(dir.c_str(), 0755);
    fs::remove_all(dir, ec);
}

std::string temp_root::log() const { return read_file(log_file()); }

void temp_root::make_working_areas() const
{
    for (const char *d : {AUDIT_STAGING_DIR, AUDIT_REPORT_DIR, AUDIT_HTML_DIR, AUDIT_PDF_DIR})
        fs::create_directories(path(d));
    fs::create_symlink(path(AUDIT_XSLT_TARGET), path(AUDIT_XSLT_LINK));
}

void temp_root::use_in_process() const { setenv("DAXAUDIT_ROOT", dir.c_str(), 1); }

daemon_proc::~daemon_proc()
{
    if (pid > 0 && running()) stop(SIGKILL);
}

bool daemon_proc::start(const std::vector<std::string> &extra_args)
{
    std::vector<std::string> argv = {bin("daxauditd"), "--foreground", "--root", root.dir,
                                     "--log-file", root.log_file()};
    if (exists(root.passphrase_file)) {
        argv.push_back("--passphrase-file");
        argv.push_back(root.passphrase_file);
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> args = c_argv(argv);
    pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        int err = open((root.dir + "/daxauditd.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    // A socket file alone may be left from a daemon that was killed: wait until it accepts.
    std::string sock = root.dir + "/var/run/evm/class-3.sock";
    return wait_until([&] { return socket_accepts(sock) || !running(); }) && running();
}

bool daemon_proc::running()
{
    if (pid <= 0) return false;
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid) exit_status = decode_status(status);
    pid = -1;
    return false;
}

int daemon_proc::stop(int sig)
{
    if (pid <= 0) return exit_status;
    kill(pid, sig);
    // An orderly stop lets a running report worker finish first (up to 80 s, the unit's stop
    // timeout less a margin): a slow report under the sanitizers may take that long.
    return wait_exit(std::chrono::seconds(100));
}

int daemon_proc::wait_exit(std::chrono::milliseconds deadline)
{
    if (pid <= 0) return exit_status;
    if (!wait_until([&] { return !running(); }, deadline)) return -1;
    return exit_status;
}

run_result daxaudit(const temp_root &root, const std::vector<std::string> &args,
                    const std::string &input)
{
    std::vector<std::string> argv = {bin("daxaudit"), "--root", root.dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

std::vector<std::string> log_lines(const temp_root &root, const std::string &needle)
{
    std::vector<std::string> lines;
    std::istringstream in(root.log());
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

bool wait_for_log(const temp_root &root, const std::string &needle,
                  std::chrono::milliseconds deadline)
{
    return wait_until([&] { return root.log().find(needle) != std::string::npos; }, deadline);
}

void sign_with(const temp_root &root, const std::string &path, const std::string &sig)
{
    root.use_in_process();
    ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
    unsigned char digest[16] = {};
    ASSERT_EQ(gen_md5(path.c_str(), digest), 0);
    ASSERT_EQ(sign_report(sig.c_str(), digest), 0);
    audit_passphrase_wipe();
    unsetenv("DAXAUDIT_ROOT");
}

} // namespace dax_test
