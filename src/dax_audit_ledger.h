// The report ledger: one line per finished report, each chained to the one before by SHA-256,
// its newest line signed in "ledger.sig". What shows a report that was removed or replaced
// after it was made.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

inline constexpr char AUDIT_LEDGER_NAME[] = "ledger";
inline constexpr char AUDIT_LEDGER_SIG_NAME[] = "ledger.sig";
// The chain hash that stands before the first line.
inline constexpr char AUDIT_LEDGER_GENESIS[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct audit_ledger_line {
    unsigned long long seq = 0;
    std::string time;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string name;     // the report's base name, unescaped
    std::string manifest; // SHA-256 of its manifest, hex
    std::string chain;    // SHA-256 over the previous chain hash, " " and this line's fields
    // The line of the report this one replaces (a report made again under the same name with
    // `daxaudit report --force`), 0 for none. Written after the chain hash as "replaces=N" and
    // covered by it; lines without it read as before.
    unsigned long long replaces = 0;
    // The line whose report's renderings this line's manifest enters made anew (`daxaudit
    // render`: the XML and its signature file unchanged), 0 for none; "renders=N", as above.
    unsigned long long renders = 0;
};

// The fields the chain hash covers: "SEQ TIME NAME MANIFEST", the name with bytes up to
// space, "%" and DEL written as "%XX", and " replaces=N" or " renders=N" when the line has it.
std::string audit_ledger_fields(const audit_ledger_line &line);
// The chain hash that follows prev for these fields.
std::string audit_ledger_chain(std::string_view prev, std::string_view fields);
// The line as the ledger holds it (without its line feed): the fields with the chain hash as
// the fifth.
std::string audit_ledger_text(const audit_ledger_line &line);
// Reads one line (without its line feed). 0, or -EINVAL.
int audit_ledger_parse(std::string_view text, audit_ledger_line *out);

// A break line: what the daemon writes as the first line of a new ledger when the ledger it
// kept vanished, shrank or changed ("vanished", "shrank", "changed"). Its name field is
// "/break/WHAT/SEQ" (no report's name holds a "/"), SEQ the last sequence number the daemon knew,
// and its manifest field that line's chain hash. True for such a line, with *what and *seq.
bool audit_ledger_break_of(const audit_ledger_line &line, std::string *what = nullptr,
                           std::string *seq = nullptr);

// Where the daemon keeps the ledger's head (the newest sequence number and chain hash it
// entered), to tell a ledger that vanished, shrank or changed from one that merely grew. Unset
// (the default), no head is kept or compared: tools and tests that write a ledger of their own.
void audit_ledger_keep_head(const std::string &head_file);

// The line an append entered, as it stands in the ledger, and the ledger.sig written with it.
struct audit_ledger_entered {
    audit_ledger_line line;
    std::string text; // the line's exact bytes, without its line feed
    std::string sig;  // ledger.sig's bytes as written with the line; "" when it was not written
};

// Appends the report's line to dir/ledger under an exclusive lock (report workers may finish
// at once), forces it to storage and replaces dir/ledger.sig with the signature of the new
// line. When a head is kept, the ledger is first compared with it: a ledger that vanished,
// shrank or changed is moved aside as "ledger.broken-TIME" (when there is one) and a new one
// started with a break line, one level-5 line saying so. 0 when the line is in the ledger (a
// ledger.sig that could not be replaced is logged and replaced at the next append or start),
// or -1 (logged). *entered (when given) receives the line and its ledger.sig.
int audit_ledger_append(const std::string &dir, const char *name, const std::string &manifest,
                        time_t when, audit_ledger_entered *entered = nullptr);

// The newest line of dir/ledger that enters the report name. 1 found, 0 not listed (or no
// ledger), -errno when the ledger cannot be read.
int audit_ledger_find(const std::string &dir, const std::string &name, audit_ledger_line *out);
// The next line that audit_ledger_append enters for name records that it replaces line seq.
// Set by `daxaudit report --force` before the task end's job enters the new report.
void audit_ledger_replace_next(const std::string &name, unsigned long long seq);
// The same for a report whose renderings were made again (`daxaudit render`): "renders=seq".
void audit_ledger_renders_next(const std::string &name, unsigned long long seq);

// At start-up: when a crash came between an append's line and its ledger.sig, signs that line,
// provided it follows from the line before (which ledger.sig signs) and enters a manifest that
// the unit signed. 0 when the head is signed (or there is no ledger), -1 otherwise (logged).
int audit_ledger_mend_head(const std::string &dir);
// At start-up, when a head is kept: the same comparison as before an append, so that a ledger
// found broken is started again with its break line at once. 0, or -1 (logged).
int audit_ledger_check_head(const std::string &dir);
