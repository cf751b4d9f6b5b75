// A slot's destination prefixes, the one owner of rec->dst: entries are added, moved to a task
// end's job and released here only, so that no buffer is lost or freed twice on the way.
#pragma once

#include "dax_audit.h"
#include "handles.h"

// Whether the slot holds AUDIT_MAX_DST destinations already.
bool audit_dst_full(const audit_rec *rec);
// Appends entry (an AUDIT_PATH_LEN-byte zero-filled buffer; ownership passes in) to a slot that
// is not full; a full slot frees it.
void audit_dst_adopt(audit_rec *rec, malloc_ptr entry);
// Appends a copy of prefix, cut to AUDIT_PATH_LEN - 1 bytes. 0, -ENOSPC (full) or -ENOMEM.
int audit_dst_add(audit_rec *rec, const char *prefix);
// Frees every destination of the slot and empties its list.
void audit_dst_clear(audit_rec *rec);
// Hands every destination of from to to (whose own are released first); from ends empty.
void audit_dst_move(audit_rec *to, audit_rec *from);
