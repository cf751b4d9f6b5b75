// The task table, the slot layout and the fixed paths of the audit daemon.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "evmclient.h"

constexpr int AUDIT_MAX_TASKS = 20;
constexpr int AUDIT_MAX_DST = 15;
constexpr int AUDIT_PATH_LEN = 256;
constexpr uint32_t AUDIT_EVM_CLASS = 3;

// Paths the system names; every use goes through audit_path() so that they land under the
// root prefix.
inline constexpr char DAEMON_PIDFILE_NAME[] = "/var/run/daxauditd.pid";
inline constexpr char AUDIT_STAGING_DIR[] = "/var/run/dax_audit";
inline constexpr char AUDIT_REPORT_DIR[] = "/var/log/dax_audit";
inline constexpr char AUDIT_HTML_DIR[] = "/var/log/dax_audit/html";
inline constexpr char AUDIT_PDF_DIR[] = "/var/log/dax_audit/pdf";
inline constexpr char AUDIT_XSLT_LINK[] = "/home/norvalis/audit.xslt";
inline constexpr char AUDIT_XSLT_TARGET[] = "/etc/norvalis/audit.xslt";
// The daemon's own state that must outlive a reboot: the ledger's head.
inline constexpr char AUDIT_STATE_DIR[] = "/var/lib/dax_audit";
inline constexpr char AUDIT_LEDGER_HEAD_FILE[] = "/var/lib/dax_audit/ledger_head";
inline constexpr char AUDIT_MARKER_FILE[] = "/var/lib/norvalis/display-rc";
inline constexpr char AUDIT_KEY_FILE[] = "/etc/norvalis/keys/norvalis_rsa.pem";
inline constexpr char AUDIT_PASSPHRASE_FILE[] = "/etc/norvalis/keys/passphrase";
// The pass phrase's name among the credentials systemd hands the service.
inline constexpr char AUDIT_PASSPHRASE_CREDENTIAL[] = "daxauditd-passphrase";
inline constexpr char AUDIT_CRASH_LOG_FMT[] = "/var/crash/daxauditd-%d-%d.log";

// One task slot.
struct audit_rec {
    char name[AUDIT_PATH_LEN];      // report base name
    char path[AUDIT_PATH_LEN];      // the trecord, from the start to the next start
    char sign_path[AUDIT_PATH_LEN]; // the signature file
    FILE *fp;                       // the open trecord; null when the slot is idle
    time_t start_time;
    char *dst[AUDIT_MAX_DST];       // destination path prefixes, 256-byte buffers
    int ndst;
};

extern audit_rec audit_record[AUDIT_MAX_TASKS];
extern evm_handle_t evmp;

// The root-resolved form of a path the system names.
std::string audit_path(const char *path);

// Copies src into a fixed-size text field: cut to the field size less one, always terminated.
template <std::size_t N> inline void audit_copy_text(char (&dst)[N], const char *src)
{
    std::size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The clock of task start and end; tests replace it.
extern time_t (*audit_clock)(time_t *);
