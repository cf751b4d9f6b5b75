// The destination list of a task slot (see dax_audit_destinations.h). A count outside
// 0..AUDIT_MAX_DST is read as what the array can hold.
#include "dax_audit_destinations.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int held(const audit_rec *rec) { return std::clamp(rec->ndst, 0, AUDIT_MAX_DST); }

} // namespace

bool audit_dst_full(const audit_rec *rec) { return rec->ndst >= AUDIT_MAX_DST; }

void audit_dst_adopt(audit_rec *rec, malloc_ptr entry)
{
    if (audit_dst_full(rec)) return;
    int n = held(rec);
    rec->dst[n] = entry.release();
    rec->ndst = n + 1;
}

int audit_dst_add(audit_rec *rec, const char *prefix)
{
    if (audit_dst_full(rec)) return -ENOSPC;
    malloc_ptr entry(static_cast<char *>(calloc(1, AUDIT_PATH_LEN)));
    if (!entry) return -ENOMEM;
    memcpy(entry.get(), prefix, strnlen(prefix, AUDIT_PATH_LEN - 1));
    audit_dst_adopt(rec, std::move(entry));
    return 0;
}

void audit_dst_clear(audit_rec *rec)
{
    for (int i = 0; i < held(rec); i++) {
        free(rec->dst[i]);
        rec->dst[i] = nullptr;
    }
    rec->ndst = 0;
}

void audit_dst_move(audit_rec *to, audit_rec *from)
{
    audit_dst_clear(to);
    int n = held(from);
    for (int i = 0; i < n; i++) {
        to->dst[i] = from->dst[i];
        from->dst[i] = nullptr;
    }
    to->ndst = n;
    from->ndst = 0;
}
