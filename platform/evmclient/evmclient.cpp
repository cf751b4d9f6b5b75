// Event-manager client stand-in. (Skeleton.)
#include <cstdarg>
#include <cstdio>

#include "evmclient.h"

extern "C" {
int evm_init(evm_handle_t *, uint32_t *) { return -1; }
int evm_register_cb(evm_handle_t, uint32_t, evm_callback_t) { return -1; }
int evm_subscribe_raw(evm_handle_t, uint32_t) { return -1; }
int evm_listener_loop(evm_handle_t) { return -1; }
int evm_get_event_args(evm_handle_t, int32_t *, char *, int) { return -1; }
int evm_close(evm_handle_t) { return 0; }
int evm_log(int level, const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%d %s:%d: ", level, file, line);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 0;
}
int evm_post_event(uint32_t, int32_t, const char *) { return -1; }
const char *evm_socket_path(uint32_t, char *buf, unsigned long size) { if (size) buf[0] = 0; return buf; }
int evm_set_log_sink(const char *, int) { return 0; }
int evm_set_peer_group(const char *) { return 0; }
}
