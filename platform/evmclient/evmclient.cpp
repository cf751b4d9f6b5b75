// Event-manager client stand-in: one SOCK_SEQPACKET socket per event class under the root
// prefix, one packet per event (the 32-bit event word, then the argument text and its NUL).
// Owns the listening sockets, the sender connections and the event being delivered.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dax_root.h"
#include "evmclient.h"

#define EVM_LOG(level, ...) evm_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace {

constexpr int EVM_MAX_SUBS = 4;
// Senders connected at once; the unit's task engine holds one, operators a few more.
constexpr int EVM_MAX_CONNS = 256;
constexpr char EVM_SOCKET_DIR[] = "/var/run/evm";
constexpr size_t EVM_MAX_TEXT = EVM_MAX_ARGS - 1;
// Packets received with one recvmmsg call: a busy sender costs the daemon one system call per
// batch instead of one per event.
constexpr int EVM_BATCH = 32;

// The group whose members may post (set from --event-group); -1 for none.
std::atomic<long> peer_gid{-1};

} // namespace

struct evm_client {
    struct subscription {
        uint32_t evclass = 0;
        evm_callback_t cb = nullptr;
    };
    subscription subs[EVM_MAX_SUBS];
    int nsubs = 0;
    // Socket files this handle bound, removed again by evm_close.
    char bound_path[EVM_MAX_SUBS][sizeof(sockaddr_un::sun_path)] = {};

    // pfd[0, nsubs) are the listening sockets (fd -1 until subscribed), then the connections.
    pollfd pfd[EVM_MAX_SUBS + EVM_MAX_CONNS];
    int sub_of[EVM_MAX_SUBS + EVM_MAX_CONNS];
    uid_t uid_of[EVM_MAX_SUBS + EVM_MAX_CONNS];
    int npfd = 0;

    // Packets taken from one sender in one call, and the one being delivered (valid only
    // while a callback runs).
    struct packet {
        int32_t word;
        char args[EVM_MAX_ARGS + 1];
    };
    packet batch[EVM_BATCH];
    iovec iov[EVM_BATCH][2];
    mmsghdr msgs[EVM_BATCH];
    const packet *current = nullptr;
};

namespace {

int socket_path(uint32_t evclass, char *buf, size_t size)
{
    char rel[64];
    snprintf(rel, sizeof rel, "%s/class-%u.sock", EVM_SOCKET_DIR, evclass);
    int n = dax_root_path(buf, size, rel);
    return n < 0 || static_cast<size_t>(n) >= size ? -ENAMETOOLONG : 0;
}

int make_address(uint32_t evclass, sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    return socket_path(evclass, addr->sun_path, sizeof addr->sun_path);
}

bool peer_in_group(uid_t uid, gid_t gid, gid_t group)
{
    if (gid == group) return true;
    passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    for (int i = 0; i < n; i++)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}

// Root, the daemon's own user and members of the event group may post events.
bool peer_allowed(const ucred &cred)
{
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    long group = peer_gid.load();
    return group >= 0 && peer_in_group(cred.uid, cred.gid, static_cast<gid_t>(group));
}

// Tells a refused sender why before hanging up, so that it can report the refusal.
void refuse(int fd, int err)
{
    int32_t code = err;
    send(fd, &code, sizeof code, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void accept_senders(evm_client *h, int li)
{
    for (;;) {
        int fd = accept4(h->pfd[li].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                EVM_LOG(4, "evm_listener_loop: accept failed: %s", strerror(errno));
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            EVM_LOG(4, "evm_listener_loop: sender credentials unavailable: %s; refused",
                    strerror(errno));
            refuse(fd, EACCES);
            continue;
        }
        if (!peer_allowed(cred)) {
            EVM_LOG(4, "evm_listener_loop: sender uid %u (pid %d) not allowed to post events; "
                       "refused",
                    static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
            refuse(fd, EACCES);
            continue;
        }
        if (h->npfd >= EVM_MAX_SUBS + EVM_MAX_CONNS) {
            EVM_LOG(4, "evm_listener_loop: too many senders; uid %u refused",
                    static_cast<unsigned>(cred.uid));
            refuse(fd, EAGAIN);
            continue;
        }
        int i = h->npfd++;
        h->pfd[i] = {fd, POLLIN, 0};
        h->sub_of[i] = h->sub_of[li];
        h->uid_of[i] = cred.uid;
    }
}

// Delivers the packets a sender has queued, in order, up to a few batches so that one busy
// sender cannot starve the others. Returns false when the connection is over.
bool drain_sender(evm_client *h, int ci)
{
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < EVM_BATCH; i++) {
            h->msgs[i].msg_hdr.msg_iov = h->iov[i];
            h->msgs[i].msg_hdr.msg_iovlen = 2;
            h->msgs[i].msg_hdr.msg_flags = 0;
        }
        // MSG_TRUNC: msg_len is the packet's real length, even when it did not fit.
        int got = recvmmsg(h->pfd[ci].fd, h->msgs, EVM_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        for (int k = 0; k < got; k++) {
            evm_client::packet &p = h->batch[k];
            size_t n = h->msgs[k].msg_len;
            // A sequenced-packet socket reads an empty packet at the sender's end.
            if (n == 0) return false;
            if (n < sizeof p.word) {
                EVM_LOG(4, "evm_listener_loop: packet of %zu bytes from uid %u has no event "
                           "word; dropped",
                        n, static_cast<unsigned>(h->uid_of[ci]));
                continue;
            }
            size_t text = n - sizeof p.word;
            if (text > EVM_MAX_TEXT) {
                // A terminated text of the full size is in order; anything longer is cut.
                if (text > EVM_MAX_ARGS || p.args[EVM_MAX_TEXT] != '\0')
                    EVM_LOG(4, "evm_listener_loop: event text of %zu bytes from uid %u cut to "
                               "%zu bytes",
                            text, static_cast<unsigned>(h->uid_of[ci]), EVM_MAX_TEXT);
                text = EVM_MAX_TEXT;
            }
            p.args[text] = '\0';
            const evm_client::subscription &sub = h->subs[h->sub_of[ci]];
            if (!sub.cb) continue;
            h->current = &p;
            sub.cb(h, sub.evclass);
            h->current = nullptr;
            // evm_close from the callback ends the connection and the loop.
            if (h->pfd[ci].fd < 0) return false;
        }
        if (got < EVM_BATCH) return true;
    }
    return true;
}

int find_sub(evm_client *h, uint32_t evclass)
{
    for (int i = 0; i < h->nsubs; i++)
        if (h->subs[i].evclass == evclass) return i;
    if (h->nsubs >= EVM_MAX_SUBS) return -ENOSPC;
    // A new subscription takes the next listener slot; connections come after all of them.
    if (h->npfd > h->nsubs) return -EBUSY;
    int i = h->nsubs++;
    h->subs[i] = {evclass, nullptr};
    h->pfd[i] = {-1, POLLIN, 0};
    h->sub_of[i] = i;
    h->npfd = h->nsubs;
    return i;
}

// A socket file left by a daemon that died is replaced; a live one is not.
int clear_stale_socket(const sockaddr_un &addr)
{
    struct stat st;
    if (lstat(addr.sun_path, &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode)) return -EEXIST;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int err = errno;
    close(fd);
    if (rc == 0) return -EADDRINUSE;
    if (err != ECONNREFUSED) return -err;
    return unlink(addr.sun_path) == 0 || errno == ENOENT ? 0 : -errno;
}

int bind_listener(uint32_t evclass, int *out, char *bound, size_t bound_size)
{
    sockaddr_un addr;
    int rc = make_address(evclass, &addr);
    if (rc < 0) return rc;
    char dir[sizeof addr.sun_path];
    dax_root_path(dir, sizeof dir, EVM_SOCKET_DIR);
    long group = peer_gid.load();
    if (mkdir(dir, 0750) == 0) {
        chmod(dir, 0750);
    } else if (errno != EEXIST) {
        return -errno;
    }
    if (group >= 0 && chown(dir, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
        return -errno;
    rc = clear_stale_socket(addr);
    if (rc < 0) return rc;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // Until chmod the socket has the umask's mode; connecting needs write permission, which
    // the usual umasks never give to others.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(addr.sun_path, 0660) != 0 ||
        (group >= 0 &&
         chown(addr.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) ||
        listen(fd, 128) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    *out = fd;
    snprintf(bound, bound_size, "%s", addr.sun_path);
    return 0;
}

int write_packet(int fd, int32_t word, const char *args, size_t len)
{
    iovec iov[2] = {{&word, sizeof word}, {const_cast<char *>(args), len + 1}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

// After a failed send: a refusal notice from the daemon names the reason. The kernel reports
// the reset of the connection before the data queued ahead of it, so look twice.
int refusal_reason(int fd, int err)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int32_t code = 0;
        ssize_t n = recv(fd, &code, sizeof code, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof code) && code > 0) return -code;
        if (n >= 0 || errno != ECONNRESET) break;
    }
    return err;
}

} // namespace

extern "C" {

int evm_init(evm_handle_t *evmp, uint32_t *client_id)
{
    if (!evmp) return -EINVAL;
    evm_client *h = new (std::nothrow) evm_client;
    if (!h) return -ENOMEM;
    for (int i = 0; i < EVM_BATCH; i++) {
        h->iov[i][0] = {&h->batch[i].word, sizeof h->batch[i].word};
        h->iov[i][1] = {h->batch[i].args, EVM_MAX_ARGS};
        h->msgs[i] = {};
    }
    *evmp = h;
    if (client_id) *client_id = static_cast<uint32_t>(getpid());
    return 0;
}

int evm_register_cb(evm_handle_t h, uint32_t evclass, evm_callback_t cb)
{
    if (!h) return -EINVAL;
    int i = find_sub(h, evclass);
    if (i < 0) return i;
    h->subs[i].cb = cb;
    return 0;
}

int evm_subscribe_raw(evm_handle_t h, uint32_t evclass)
{
    if (!h) return -EINVAL;
    int i = find_sub(h, evclass);
    if (i < 0) return i;
    if (h->pfd[i].fd >= 0) return 0;
    int fd = -1;
    int rc = bind_listener(evclass, &fd, h->bound_path[i], sizeof h->bound_path[i]);
    if (rc < 0) {
        char path[sizeof(sockaddr_un::sun_path)];
        socket_path(evclass, path, sizeof path);
        EVM_LOG(4, "evm_subscribe_raw: cannot listen on %s: %s", path, strerror(-rc));
        return rc;
    }
    h->pfd[i].fd = fd;
    return 0;
}

int evm_listener_loop(evm_handle_t h)
{
    if (!h) return -EINVAL;
    bool listening = false;
    for (int i = 0; i < h->nsubs; i++) listening |= h->pfd[i].fd >= 0;
    if (!listening) return -ENOTCONN;
    for (;;) {
        if (poll(h->pfd, static_cast<nfds_t>(h->npfd), -1) < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        int end = h->npfd;
        for (int i = h->nsubs; i < end; i++) {
            if (!h->pfd[i].revents) continue;
            if (!drain_sender(h, i) && h->pfd[i].fd >= 0) {
                close(h->pfd[i].fd);
                h->pfd[i].fd = -1;
            }
        }
        // Connections that ended leave the table; their order among senders does not matter.
        int out = h->nsubs;
        for (int i = h->nsubs; i < h->npfd; i++) {
            if (h->pfd[i].fd < 0) continue;
            h->pfd[out] = h->pfd[i];
            h->sub_of[out] = h->sub_of[i];
            h->uid_of[out] = h->uid_of[i];
            out++;
        }
        h->npfd = out;
        listening = false;
        for (int i = 0; i < h->nsubs; i++) listening |= h->pfd[i].fd >= 0;
        if (!listening) return -ENOTCONN;
        for (int i = 0; i < h->nsubs; i++) {
            if (h->pfd[i].fd < 0) continue;
            if (h->pfd[i].revents & (POLLERR | POLLNVAL)) return -EIO;
            if (h->pfd[i].revents & POLLIN) accept_senders(h, i);
        }
    }
}

int evm_get_event_args(evm_handle_t h, int32_t *word, char *args, int)
{
    if (!h || !h->current || !word || !args) return -ENOMSG;
    *word = h->current->word;
    memcpy(args, h->current->args, strlen(h->current->args) + 1);
    return 0;
}

// Runs in signal handlers: descriptors are closed, nothing is freed.
int evm_close(evm_handle_t h)
{
    if (!h) return -EINVAL;
    for (int i = 0; i < h->npfd && i < EVM_MAX_SUBS + EVM_MAX_CONNS; i++) {
        int fd = h->pfd[i].fd;
        h->pfd[i].fd = -1;
        if (fd >= 0) close(fd);
    }
    // An orderly stop leaves no socket behind: senders then learn at once that nobody listens.
    for (int i = 0; i < h->nsubs && i < EVM_MAX_SUBS; i++) {
        if (h->bound_path[i][0]) unlink(h->bound_path[i]);
        h->bound_path[i][0] = '\0';
    }
    return 0;
}

void evm_free(evm_handle_t h) { delete h; }

const char *evm_socket_path(uint32_t evclass, char *buf, unsigned long size)
{
    if (size == 0) return buf;
    if (socket_path(evclass, buf, size) < 0) buf[size - 1] = '\0';
    return buf;
}

int evm_set_peer_group(const char *group)
{
    if (!group || !*group) {
        peer_gid.store(-1);
        return 0;
    }
    struct group gr, *found = nullptr;
    std::vector<char> buf(16384);
    int rc = getgrnam_r(group, &gr, buf.data(), buf.size(), &found);
    if (rc != 0) return -rc;
    if (!found) return -ENOENT;
    peer_gid.store(static_cast<long>(gr.gr_gid));
    return 0;
}

int evm_sender_open(uint32_t evclass)
{
    sockaddr_un addr;
    int rc = make_address(evclass, &addr);
    if (rc < 0) return rc;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    while (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

int evm_sender_post(int sender, int32_t word, const char *args)
{
    if (sender < 0) return -EBADF;
    if (!args) args = "";
    size_t len = strlen(args);
    if (len > EVM_MAX_TEXT) return -E2BIG;
    int rc = write_packet(sender, word, args, len);
    return rc == -EPIPE || rc == -ECONNRESET ? refusal_reason(sender, rc) : rc;
}

int evm_sender_close(int sender)
{
    if (sender < 0) return -EBADF;
    // The daemon hangs up once it has handled everything this connection queued.
    int rc = shutdown(sender, SHUT_WR) == 0 ? 0 : -errno;
    int refused = 0;
    bool reset = false;
    while (rc == 0) {
        int32_t code = 0;
        ssize_t n = recv(sender, &code, sizeof code, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A reset is reported once, before a refusal notice queued ahead of it.
            if (errno == ECONNRESET && !reset) {
                reset = true;
                continue;
            }
            rc = -errno;
        } else if (n == static_cast<ssize_t>(sizeof code) && code > 0) {
            refused = -code;
        }
    }
    if (rc == 0 && reset && !refused) rc = -ECONNRESET;
    close(sender);
    return refused ? refused : rc;
}

int evm_post_event(uint32_t evclass, int32_t word, const char *args)
{
    if (args && strlen(args) > EVM_MAX_TEXT) return -E2BIG;
    int fd = evm_sender_open(evclass);
    if (fd < 0) return fd;
    int rc = evm_sender_post(fd, word, args);
    int closed = evm_sender_close(fd);
    return rc < 0 ? rc : closed;
}

} // extern "C"
