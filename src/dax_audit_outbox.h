// The outbox: work that must reach a peer outside the unit (the write-once archive, the
// time-stamping authority), kept on storage under /var/lib/dax_audit/outbox until the peer has
// confirmed it. A task end records the work and goes on; the courier, one process of its own
// beside the listener and the report workers, carries it out in order, backs off while a peer is
// away, and survives stops, crashes and power cuts because each entry is a forced file.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

inline constexpr char AUDIT_OUTBOX_DIR[] = "/var/lib/dax_audit/outbox";
// The courier's figures for `daxaudit status`, replaced as they change.
inline constexpr char AUDIT_OUTBOX_STATUS_FILE[] = "/var/run/dax_audit/outbox.json";

// Kinds of work the courier carries out of the unit.
enum audit_outbox_kind { AUDIT_OUTBOX_SHIP = 0, AUDIT_OUTBOX_STAMP = 1 };
inline constexpr int AUDIT_OUTBOX_KINDS = 2;
// "ship", "stamp": the kind's word in entry names and in the status.
const char *audit_outbox_kind_name(audit_outbox_kind kind);

struct audit_outbox_entry {
    audit_outbox_kind kind = AUDIT_OUTBOX_SHIP;
    std::string name;           // the report's name
    unsigned long long seq = 0; // its ledger line's sequence number
    // What the kind's handler needs, as text (kept as a JSON object of strings): e.g.
    // "ledger_line", "ledger_sig" (hex), "destinations" (one prefix per line).
    std::map<std::string, std::string> fields;
    // Set when the entry is read back: its file's name in the outbox, when it was recorded.
    std::string file;
    time_t recorded = 0;
};

enum audit_outbox_result {
    AUDIT_OUTBOX_DONE,  // the peer confirmed it: the entry leaves the outbox
    AUDIT_OUTBOX_AGAIN, // try again later (peer away, timeout, 5xx): backoff, order kept
    AUDIT_OUTBOX_HELD,  // the peer refused in a way a retry does not mend (403, lock not
                        // enabled, bad credentials): kept aside, said in words, tried again
                        // only at the next start of the daemon
};
// Runs in the courier process (never the listener, never a report worker). *error: one line
// in words for the log and status (never a secret).
using audit_outbox_handler = audit_outbox_result (*)(const audit_outbox_entry &entry,
                                                     std::string *error);

// Records the entry durably (temporary, fsync, rename, directory fsync) under AUDIT_OUTBOX_DIR
// with a name made of kind, sequence number and report name, so that recording the same work
// twice leaves one entry. 0, or -errno (logged).
int audit_outbox_record(const audit_outbox_entry &entry);
// Whether the daemon was started with the peer this kind needs (--archive for SHIP, --tsa for
// STAMP).
bool audit_outbox_wanted(audit_outbox_kind kind);
// The handler of a kind; set before the courier is started.
void audit_outbox_set_handler(audit_outbox_kind kind, audit_outbox_handler handler);

// The entries waiting, of one kind (or of all with kind < 0), oldest work first (by sequence
// number). Files that are not entries are skipped with a level-4 line.
std::vector<audit_outbox_entry> audit_outbox_list(int kind = -1);
// Removes a done entry durably. 0, or -errno (logged).
int audit_outbox_remove(const audit_outbox_entry &entry);

// The peers' settings, taken from the daemon's command line. Defaults as shown.
struct audit_peer_settings {
    std::string archive_url;             // --archive URL ("" for none)
    std::string archive_credentials;     // --archive-credentials FILE (absolute), else the
                                         // systemd credential "archive" when there is one
    unsigned archive_retain_days = 3650; // --archive-retain DAYS
    std::string archive_region = "us-east-1"; // --archive-region
    long outbox_warn_seconds = 24 * 3600;     // --outbox-warn-after HOURS
    std::string tsa_url;                      // --tsa URL ("" for none)
    long tsa_timeout_ms = 5000;               // --tsa-timeout SECONDS: the task end's request
};
const audit_peer_settings &audit_peers();
// A peer's URL as the log and the status show it: without user information.
std::string audit_peer_shown(const std::string &url);
// For tests and the CLI: replaces the settings.
void audit_set_peers(const audit_peer_settings &settings);

// Takes the peers' options (also in the --name=value form) out of argv, as the worker
// limits are taken. 0, or -1 with *message (one line) on a bad value.
int audit_peers_take_options(int *argc, char **argv, std::string *message);
// The lines that --help adds for these options.
extern const char AUDIT_PEERS_USAGE[];

// The courier. Started by the daemon once its workers are (when a peer is configured); the
// listener's tick starts it again when it died (not more often than every 10 s) and the
// orderly stop ends it. Entries are only ever removed once done, so a courier killed at any
// point loses nothing: the next one carries the same entry again.
void audit_courier_start();
// Called from the listener's tick and when a child is reaped: pid is the reaped child (0 from
// the tick). True when pid was the courier's.
bool audit_courier_reaped(int pid, int status);
void audit_courier_tick();
void audit_courier_stop();
// The courier's loop itself, for tests: runs in the calling process until *stop is set or,
// with once, until no entry is due (each kind's first entries tried once).
void audit_courier_run(const volatile bool *stop, bool once);
