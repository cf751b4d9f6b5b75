// Event-manager client stand-in: one SOCK_SEQPACKET socket per event class under the root
// prefix, one packet per event (the 32-bit event word, then the argument text and its NUL).
// Owns the listening sockets, the sender connections and their bounds (per-user limit, idle
// timeout, rate-limited lines about senders), and the event being delivered.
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dax_log_limit.h"
#include "dax_root.h"
#include "evm_internal.h"
#include "evmclient.h"

#define EVM_LOG(level, ...) evm_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace {

constexpr int EVM_MAX_SUBS = 4;
// Senders connected at once; the unit's task engine holds one, operators a few more.
constexpr int EVM_MAX_CONNS = 256;
// No user but root may hold more connections than this: one user's idle connections must not
// lock the others out.
constexpr int EVM_MAX_CONNS_PER_UID = 16;
// The last places of the table are root's alone, whatever the other users hold.
constexpr int EVM_ROOT_RESERVE = 16;
// A connection on which nothing was sent for this long is closed.
constexpr int EVM_IDLE_MS = 30000;
// Refused connections, and packets dropped or cut, are logged with one line each up to a burst
// per user and interval; the rest are counted and said in one line when the interval ends (as
// journald limits a service's lines).
constexpr int EVM_LOG_INTERVAL_MS = 30000;
constexpr unsigned EVM_LOG_BURST = 5;
constexpr int EVM_LOG_UIDS = 16;
// What a rate-limited line is about; with the user, the key of its interval.
enum evm_log_kind : uint64_t { EVM_LOG_REFUSED, EVM_LOG_NO_WORD, EVM_LOG_CUT };
// Connections taken per round of the loop: a flood of connects cannot hold up the senders
// already connected.
constexpr int EVM_ACCEPT_BATCH = 64;
constexpr char EVM_SOCKET_DIR[] = "/var/run/evm";
constexpr size_t EVM_MAX_TEXT = EVM_MAX_ARGS - 1;
// Packets received with one recvmmsg call: a busy sender costs the daemon one system call per
// batch instead of one per event.
constexpr int EVM_BATCH = 32;

// The group whose members may post (set from --event-group); -1 for none.
std::atomic<long> peer_gid{-1};

// The one packet the listener sends a sender, just before it hangs up: code 0 and the counts
// when the sender ended its connection, or the errno of a refusal or an idle timeout. Behind
// the fixed part come two NUL-terminated texts: the daemon's reason for the first event it did
// not accept (empty when it accepted all), and where its log goes. A reader that asks for the
// fixed part alone still gets it whole (a sequenced packet is cut, not split).
struct evm_reply {
    int32_t code;
    uint32_t reserved;
    uint64_t accepted;
    uint64_t dropped;
};
constexpr size_t EVM_REASON_MAX = 256;
constexpr size_t EVM_WHERE_MAX = 512;
struct evm_reply_packet {
    evm_reply head;
    char texts[EVM_REASON_MAX + EVM_WHERE_MAX];
};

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

    // pfd[0, nsubs) are the listening sockets (fd -1 until subscribed), then the connections;
    // conn[i] describes pfd[i].
    struct connection {
        int sub;
        uid_t uid;
        pid_t pid;
        int64_t last_ms; // when it last sent something (or connected)
        uint64_t accepted, dropped;
        char reason[EVM_REASON_MAX]; // why the first event not accepted was not
    };
    // One more pollfd than there are listeners and connections: the watched descriptor goes
    // after the last connection in each round.
    pollfd pfd[EVM_MAX_SUBS + EVM_MAX_CONNS + 1];
    connection conn[EVM_MAX_SUBS + EVM_MAX_CONNS];
    int npfd = 0;

    int idle_ms = EVM_IDLE_MS;
    // Rate-limited lines per user and kind in the current interval of each.
    dax_log_limit<EVM_LOG_UIDS> lines;

    evm_tick_t tick = nullptr;
    int tick_ms = 0;
    int64_t next_tick_ms = 0;

    int watch_fd = -1;
    evm_watch_t watch = nullptr;

    // Packets taken from one sender in one call, and the one being delivered (valid only
    // while a callback runs).
    struct packet {
        int32_t word;
        char args[EVM_MAX_ARGS + 1];
        size_t len; // of the text in args, as received (it may hold a NUL of its own)
    };
    packet batch[EVM_BATCH];
    iovec iov[EVM_BATCH][2];
    mmsghdr msgs[EVM_BATCH];
    const packet *current = nullptr;
    const connection *current_sender = nullptr;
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

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A time in milliseconds from the environment (tests shorten the listener's times), else the
// fallback.
int env_ms(const char *name, int fallback)
{
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    return errno || *end || v <= 0 || v > INT_MAX ? fallback : static_cast<int>(v);
}

// Tells a sender the outcome and hangs up. Never waits: a sender that does not read its
// socket loses the reply, not the daemon its time.
void hang_up(int fd, int code, const evm_client::connection *c)
{
    evm_reply_packet p{};
    p.head = evm_reply{code, 0, c ? c->accepted : 0, c ? c->dropped : 0};
    size_t n = 0;
    if (c) {
        n = strnlen(c->reason, EVM_REASON_MAX - 1);
        memcpy(p.texts, c->reason, n);
    }
    p.texts[n++] = '\0';
    evm_log_where(p.texts + n, EVM_WHERE_MAX);
    n += strnlen(p.texts + n, EVM_WHERE_MAX - 1) + 1;
    send(fd, &p, sizeof p.head + n, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

uint64_t log_key(evm_log_kind kind, uid_t uid) { return static_cast<uint64_t>(kind) << 32 | uid; }

// The line that ends an interval which held lines back.
void say_suppressed(uint64_t key, uint64_t n)
{
    unsigned long long count = static_cast<unsigned long long>(n);
    unsigned uid = static_cast<unsigned>(key & 0xffffffffu);
    switch (static_cast<evm_log_kind>(key >> 32)) {
    case EVM_LOG_REFUSED:
        EVM_LOG(4, "evm_listener_loop: %llu more refused connections from uid %u suppressed",
                count, uid);
        break;
    case EVM_LOG_NO_WORD:
        EVM_LOG(4, "evm_listener_loop: %llu more packets without an event word from uid %u "
                   "suppressed",
                count, uid);
        break;
    case EVM_LOG_CUT:
        EVM_LOG(4, "evm_listener_loop: %llu more cut event texts from uid %u suppressed", count,
                uid);
        break;
    }
}

void end_log_intervals(evm_client *h, int64_t now) { h->lines.end_due(now, say_suppressed); }

// Whether a line of this kind about uid gets a line of its own; the others of the interval
// are counted and said in one line when it ends.
bool line_logged(evm_client *h, evm_log_kind kind, uid_t uid)
{
    return h->lines.admit(log_key(kind, uid), now_ms(), say_suppressed);
}

// 0 when the sender may hold one more connection, else the errno it is refused with.
int admission(const evm_client *h, const ucred &cred)
{
    int open = h->npfd - h->nsubs;
    if (open >= EVM_MAX_CONNS) return EAGAIN;
    if (cred.uid == 0) return 0;
    if (!peer_allowed(cred)) return EACCES;
    if (open >= EVM_MAX_CONNS - EVM_ROOT_RESERVE) return EAGAIN;
    int held = 0;
    for (int i = h->nsubs; i < h->npfd; i++) held += h->conn[i].uid == cred.uid;
    return held >= EVM_MAX_CONNS_PER_UID ? EUSERS : 0;
}

void log_refusal(const ucred &cred, int err)
{
    unsigned uid = static_cast<unsigned>(cred.uid);
    int pid = static_cast<int>(cred.pid);
    if (err == EACCES)
        EVM_LOG(4, "evm_listener_loop: sender uid %u (pid %d) not allowed to post events; "
                   "refused",
                uid, pid);
    else if (err == EUSERS)
        EVM_LOG(4, "evm_listener_loop: sender uid %u (pid %d) already holds %d connections; "
                   "refused",
                uid, pid, EVM_MAX_CONNS_PER_UID);
    else
        EVM_LOG(4, "evm_listener_loop: too many senders; uid %u refused", uid);
}

// Logs the refusal (or counts it) before hanging up, so that the line is there when the
// sender learns of it.
void refuse(evm_client *h, int fd, const ucred &cred, int err, int64_t now)
{
    if (h->lines.admit(log_key(EVM_LOG_REFUSED, cred.uid), now, say_suppressed))
        log_refusal(cred, err);
    hang_up(fd, err, nullptr);
}

void accept_senders(evm_client *h, int li, int64_t now)
{
    for (int taken = 0; taken < EVM_ACCEPT_BATCH; taken++) {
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
            hang_up(fd, EACCES, nullptr);
            continue;
        }
        if (int err = admission(h, cred)) {
            refuse(h, fd, cred, err, now);
            continue;
        }
        int i = h->npfd++;
        h->pfd[i] = {fd, POLLIN, 0};
        h->conn[i] = {h->conn[li].sub, cred.uid, cred.pid, now, 0, 0, {}};
    }
}

// Delivers the packets a sender has queued, in order, up to a few batches so that one busy
// sender cannot starve the others. Returns false when the connection is over: at its end the
// sender is told how many of its events were accepted.
bool drain_sender(evm_client *h, int ci)
{
    evm_client::connection &c = h->conn[ci];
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
            if (n == 0) {
                hang_up(h->pfd[ci].fd, 0, &c);
                h->pfd[ci].fd = -1;
                return false;
            }
            if (n < sizeof p.word) {
                if (line_logged(h, EVM_LOG_NO_WORD, c.uid))
                    EVM_LOG(4, "evm_listener_loop: packet of %zu bytes from uid %u has no "
                               "event word; dropped",
                            n, static_cast<unsigned>(c.uid));
                c.dropped++;
                continue;
            }
            size_t text = n - sizeof p.word;
            if (text > EVM_MAX_TEXT) {
                // A terminated text of the full size is in order; anything longer is cut.
                if ((text > EVM_MAX_ARGS || p.args[EVM_MAX_TEXT] != '\0') &&
                    line_logged(h, EVM_LOG_CUT, c.uid))
                    EVM_LOG(4, "evm_listener_loop: event text of %zu bytes from uid %u cut to "
                               "%zu bytes",
                            text, static_cast<unsigned>(c.uid), EVM_MAX_TEXT);
                text = EVM_MAX_TEXT;
            }
            p.args[text] = '\0';
            p.len = text;
            const evm_client::subscription &sub = h->subs[c.sub];
            h->current = &p;
            h->current_sender = &c;
            char reason[EVM_REASON_MAX];
            evm_reason_capture(reason, sizeof reason);
            int rc = sub.cb ? sub.cb(h, sub.evclass) : -ENOSYS;
            evm_reason_capture(nullptr, 0);
            if (rc != 0 && !c.dropped)
                snprintf(c.reason, sizeof c.reason, "%s",
                         reason[0] ? reason : "no reason given");
            h->current = nullptr;
            h->current_sender = nullptr;
            (rc == 0 ? c.accepted : c.dropped)++;
            // evm_close from the callback ends the connection and the loop.
            if (h->pfd[ci].fd < 0) return false;
        }
        if (got < EVM_BATCH) return true;
    }
    return true;
}

// A connection on which nothing came for the idle time is closed, unless something arrived
// just now.
void close_if_idle(evm_client *h, int ci, int64_t now)
{
    evm_client::connection &c = h->conn[ci];
    if (now - c.last_ms < h->idle_ms) return;
    char probe;
    if (recv(h->pfd[ci].fd, &probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        if (!drain_sender(h, ci) && h->pfd[ci].fd >= 0) {
            close(h->pfd[ci].fd);
            h->pfd[ci].fd = -1;
        }
        c.last_ms = now;
        return;
    }
    EVM_LOG(4, "evm_listener_loop: sender uid %u (pid %d) sent nothing for %.3g s; connection "
               "closed",
            static_cast<unsigned>(c.uid), static_cast<int>(c.pid), h->idle_ms / 1000.0);
    hang_up(h->pfd[ci].fd, ETIMEDOUT, &c);
    h->pfd[ci].fd = -1;
}

// Milliseconds until the next thing the loop must do without an event: a tick, an idle
// connection, the end of a log interval that held lines back. -1: nothing.
int next_timeout(const evm_client *h, int64_t now)
{
    int64_t due = INT64_MAX;
    if (h->tick) due = h->next_tick_ms;
    for (int i = h->nsubs; i < h->npfd; i++)
        if (h->pfd[i].fd >= 0) due = std::min(due, h->conn[i].last_ms + h->idle_ms);
    due = std::min(due, h->lines.next_due_ms());
    if (due == INT64_MAX) return -1;
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, INT_MAX));
}

bool listening(const evm_client *h)
{
    for (int i = 0; i < h->nsubs; i++)
        if (h->pfd[i].fd >= 0) return true;
    return false;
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
    h->conn[i] = {i, 0, 0, 0, 0, 0, {}};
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
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    // Known from the moment the file exists, so that a stop at any later point removes it.
    snprintf(bound, bound_size, "%s", addr.sun_path);
    // Until chmod the socket has the umask's mode; connecting needs write permission, which
    // the usual umasks never give to others.
    if (chmod(addr.sun_path, 0660) != 0 ||
        (group >= 0 &&
         chown(addr.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) ||
        listen(fd, 128) != 0) {
        int err = errno;
        close(fd);
        unlink(addr.sun_path);
        bound[0] = '\0';
        return -err;
    }
    *out = fd;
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

// The listener's reply, once it has hung up: 1 with *out filled, 0 when it sent none, or
// -errno. The kernel reports the reset of a connection (data of ours left unread) before the
// reply queued ahead of it, so a first reset is looked past.
int read_reply(int fd, int flags, evm_reply *out, std::string *reason = nullptr,
               std::string *where = nullptr)
{
    bool reset = false;
    for (;;) {
        evm_reply_packet p{};
        ssize_t n = recv(fd, &p, sizeof p, flags);
        if (n >= static_cast<ssize_t>(sizeof p.head)) {
            *out = p.head;
            // A listener of an older make sends the fixed part alone: both texts stay empty.
            const char *texts = p.texts, *end = p.texts + (n - sizeof p.head);
            const char *r_end = static_cast<const char *>(memchr(texts, '\0', end - texts));
            if (reason) reason->assign(texts, r_end ? r_end : end);
            if (where && r_end && r_end + 1 < end) where->assign(r_end + 1, strnlen(r_end + 1, end - r_end - 1));
            return 1;
        }
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET && !reset) {
            reset = true;
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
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
    h->idle_ms = env_ms("DAXAUDIT_EVM_IDLE_MS", EVM_IDLE_MS);
    h->lines.burst = EVM_LOG_BURST;
    h->lines.interval_ms = env_ms("DAXAUDIT_EVM_LOG_INTERVAL_MS", EVM_LOG_INTERVAL_MS);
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
    for (;;) {
        if (!listening(h)) return -ENOTCONN;
        int64_t now = now_ms();
        int npoll = h->npfd;
        if (h->watch) h->pfd[npoll++] = {h->watch_fd, POLLIN, 0};
        if (poll(h->pfd, static_cast<nfds_t>(npoll), next_timeout(h, now)) < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // Read before any connection is accepted into that place.
        bool watched = h->watch && h->pfd[h->npfd].revents != 0;
        now = now_ms();
        int end = h->npfd;
        for (int i = h->nsubs; i < end; i++) {
            if (h->pfd[i].fd < 0) continue;
            if (!h->pfd[i].revents) {
                close_if_idle(h, i, now);
                continue;
            }
            bool open = drain_sender(h, i);
            if (h->pfd[i].fd < 0) continue;
            if (!open) {
                close(h->pfd[i].fd);
                h->pfd[i].fd = -1;
            }
            h->conn[i].last_ms = now;
        }
        // Connections that ended leave the table; their order among senders does not matter.
        int out = h->nsubs;
        for (int i = h->nsubs; i < h->npfd; i++) {
            if (h->pfd[i].fd < 0) continue;
            h->pfd[out] = h->pfd[i];
            h->conn[out] = h->conn[i];
            out++;
        }
        h->npfd = out;
        for (int i = 0; i < h->nsubs; i++) {
            if (h->pfd[i].fd < 0) continue;
            if (h->pfd[i].revents & (POLLERR | POLLNVAL)) return -EIO;
            if (h->pfd[i].revents & POLLIN) accept_senders(h, i, now);
        }
        end_log_intervals(h, now);
        if (watched && h->watch) h->watch(h, h->watch_fd);
        if (h->tick && now >= h->next_tick_ms) {
            h->next_tick_ms = now + h->tick_ms;
            h->tick(h);
        }
    }
}

int evm_set_tick(evm_handle_t h, int interval_ms, evm_tick_t tick)
{
    if (!h) return -EINVAL;
    bool on = tick && interval_ms > 0;
    h->tick = on ? tick : nullptr;
    h->tick_ms = on ? interval_ms : 0;
    h->next_tick_ms = 0; // the first round of the loop ticks
    return 0;
}

int evm_watch_fd(evm_handle_t h, int fd, evm_watch_t cb)
{
    if (!h) return -EINVAL;
    bool on = fd >= 0 && cb;
    h->watch_fd = on ? fd : -1;
    h->watch = on ? cb : nullptr;
    return 0;
}

void evm_forget_in_child(evm_handle_t h)
{
    if (!h) return;
    for (int i = 0; i < h->npfd && i < EVM_MAX_SUBS + EVM_MAX_CONNS; i++) {
        if (h->pfd[i].fd >= 0) close(h->pfd[i].fd);
        h->pfd[i].fd = -1;
    }
    h->npfd = h->nsubs;
    for (int i = 0; i < h->nsubs && i < EVM_MAX_SUBS; i++) h->bound_path[i][0] = '\0';
    h->watch = nullptr;
    h->watch_fd = -1;
    h->tick = nullptr;
}

int evm_get_event_args(evm_handle_t h, int32_t *word, char *args, int)
{
    if (!h || !h->current || !word || !args) return -ENOMSG;
    *word = h->current->word;
    // The whole text as received and its terminator: the same string for the reader, without
    // measuring it again for every event.
    memcpy(args, h->current->args, h->current->len + 1);
    return 0;
}

int evm_get_event_sender(evm_handle_t h, uid_t *uid, pid_t *pid)
{
    if (!h || !h->current_sender || !uid || !pid) return -ENOMSG;
    *uid = h->current_sender->uid;
    *pid = h->current_sender->pid;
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
    // A listener that hung up on us said why.
    evm_reply reply{};
    if ((rc == -EPIPE || rc == -ECONNRESET) && read_reply(sender, MSG_DONTWAIT, &reply) == 1 &&
        reply.code > 0)
        return -reply.code;
    return rc;
}

int evm_sender_close(int sender) { return evm_sender_close_reason(sender, nullptr, 0, nullptr, 0); }

int evm_sender_close_reason(int sender, char *reason, unsigned long reason_size, char *log_where,
                            unsigned long where_size)
{
    if (sender < 0) return -EBADF;
    if (reason && reason_size) reason[0] = '\0';
    if (log_where && where_size) log_where[0] = '\0';
    // The listener replies once it has handled everything this connection queued.
    int rc = shutdown(sender, SHUT_WR) == 0 ? 0 : -errno;
    evm_reply reply{};
    std::string why, where;
    int got = read_reply(sender, 0, &reply, &why, &where);
    close(sender);
    if (got == 1) {
        if (reason && reason_size) snprintf(reason, reason_size, "%s", why.c_str());
        if (log_where && where_size) snprintf(log_where, where_size, "%s", where.c_str());
    }
    if (got == 1 && reply.code > 0) return -reply.code;
    if (got < 0) return got;
    if (rc < 0) return rc;
    // No reply: the listener stopped, or died handling one of our events.
    if (got == 0) return -ECONNRESET;
    return reply.dropped > INT_MAX ? INT_MAX : static_cast<int>(reply.dropped);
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
