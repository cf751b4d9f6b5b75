/* Event-manager client (libevmclient.so): the daemon's connection to the unit's event manager,
 * the event fetch inside a callback, the unit's log, and posting events for senders.
 * C ABI: the unit's own library can replace ours without touching the daemon. */
#ifndef DAX_EVMCLIENT_H
#define DAX_EVMCLIENT_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque, pointer-sized connection handle. */
typedef struct evm_client *evm_handle_t;

/* Called once per delivered event, on the listener thread, one event at a time. The audit
 * daemon ignores both arguments. Returns 0 when it accepted the event, anything else when it
 * did not (dropped it): the sender learns how many were not accepted when its connection ends. */
typedef int (*evm_callback_t)(evm_handle_t evmp, uint32_t evclass);
/* Called on the listener thread between events, at least once per interval (evm_set_tick). */
typedef void (*evm_tick_t)(evm_handle_t evmp);

/* Longest argument text of an event, its NUL included. */
#define EVM_MAX_ARGS 1024

int evm_init(evm_handle_t *evmp, uint32_t *client_id);
int evm_register_cb(evm_handle_t evmp, uint32_t evclass, evm_callback_t cb);
int evm_subscribe_raw(evm_handle_t evmp, uint32_t evclass);
/* Blocks and dispatches; returns only on failure. */
int evm_listener_loop(evm_handle_t evmp);
/* Makes the listener loop call tick at least every interval_ms, also when no event comes;
 * interval_ms <= 0 or tick NULL: never. A tick is late only while a callback runs. */
int evm_set_tick(evm_handle_t evmp, int interval_ms, evm_tick_t tick);
/* Inside a callback: the event word and the NUL-terminated argument text (args holds
 * EVM_MAX_ARGS bytes). 0 on success. */
int evm_get_event_args(evm_handle_t evmp, int32_t *word, char *args, int flags);
/* Inside a callback: the user and process id of the sender of the event being delivered, as
 * the kernel gave them when the sender connected. 0 on success, -ENOMSG outside a callback. */
int evm_get_event_sender(evm_handle_t evmp, uid_t *uid, pid_t *pid);
/* Async-signal-safe: it may run in a signal handler while the loop runs. */
int evm_close(evm_handle_t evmp);

/* One log line per call: "<UTC time> daxauditd[PID] <level> file:line: message". */
int evm_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Senders: post one event of class evclass. 0 when the daemon accepted it, 1 when it did
 * not, a negative errno on failure (-ECONNREFUSED / -ENOENT when no daemon listens). */
int evm_post_event(uint32_t evclass, int32_t word, const char *args);
/* Path of the socket of a class, under the root prefix; for messages. */
const char *evm_socket_path(uint32_t evclass, char *buf, unsigned long size);

/* Configuration of this stand-in, set by daemon_start from the daemon's settings.
 * path NULL: log to standard error when to_stderr is set, else to syslog. */
int evm_set_log_sink(const char *path, int to_stderr);
/* Lines of a level below this one are not logged (default 0: every line). */
int evm_set_log_level(int level);
/* With a log file as the sink, lines of level or above are also written to standard error
 * (level < 0, the default: none). Every line written to standard error, by the sink or this
 * echo, is led by lead (NULL: nothing), which must outlive the logging. For a program that
 * logs everything to a file and shows its user the warnings. */
int evm_set_log_echo(int level, const char *lead);
/* Members of this group may post events, besides root and the daemon's own user. */
int evm_set_peer_group(const char *group);


/* Additions of this stand-in. */

/* evm_log for signal handlers: async-signal-safe, msg written as it is (no format). */
int evm_log_async_safe(int level, const char *file, int line, const char *msg);
/* Releases a handle once evm_close has run; NULL is accepted. Not for signal handlers. */
void evm_free(evm_handle_t evmp);
/* Makes the listener loop watch one more descriptor: when it is readable (or in error), cb
 * runs on the listener thread between events. fd < 0 or cb NULL: no watch. */
typedef void (*evm_watch_t)(evm_handle_t evmp, int fd);
int evm_watch_fd(evm_handle_t evmp, int fd, evm_watch_t cb);
/* In a forked child that will not run the loop: closes the handle's sockets without removing
 * the socket files or answering any sender, so that the parent alone serves them. */
void evm_forget_in_child(evm_handle_t evmp);

/* Senders that post many events keep one connection for all of them; events of one
 * connection are handled in the order sent. evm_sender_open returns a sender (a descriptor)
 * or a negative errno. evm_sender_post queues one event (blocking while the daemon is busy):
 * 0, or -E2BIG for an argument text over EVM_MAX_ARGS - 1 bytes (nothing sent), or another
 * negative errno. evm_sender_close waits until the daemon has handled every event of the
 * connection and returns the number of them it did not accept (0: all accepted), or a
 * negative errno: -EACCES when the daemon refused this sender, -EUSERS when this user holds
 * too many connections, -EAGAIN when the daemon holds too many, -ETIMEDOUT when it closed
 * the connection after a long silence, -ECONNRESET when it went away without confirming
 * (it stopped, or died handling an event). evm_post_event is open, post and close in one call.
 *
 * The listener closes a connection on which nothing was sent for 30 s, and allows 16
 * connections per user (root has no such limit); DAXAUDIT_EVM_IDLE_MS and
 * DAXAUDIT_EVM_LOG_INTERVAL_MS (the interval of the log's rate limits on refusals and on
 * dropped or cut packets, 30 s; the audit daemon's limits on dropped events follow it too) in
 * the listener's environment change the two times, for tests. */
int evm_sender_open(uint32_t evclass);
int evm_sender_post(int sender, int32_t word, const char *args);
int evm_sender_close(int sender);
/* evm_sender_close that also gives the daemon's reason for the first event of the connection
 * it did not accept (empty when it accepted all, or when the daemon sent none), and where the
 * daemon's log goes (a file's path, "syslog ...", "the journal ..."; empty when not said).
 * Either buffer may be NULL; both are NUL-terminated, cut to their size. */
int evm_sender_close_reason(int sender, char *reason, unsigned long reason_size, char *log_where,
                            unsigned long where_size);

#ifdef __cplusplus
}
#endif
#endif
