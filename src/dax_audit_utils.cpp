// Record decomposition (bracket and parameter forms), the event-word split and report naming.
// Decomposition cuts the caller's text in place: values point into it, nothing is copied.
#include "dax_audit_utils.h"

#include <cstring>

#include "dax_audit.h"
#include "dax_root.h"

std::string audit_path(const char *path)
{
    std::string resolved = dax_root();
    resolved += path;
    return resolved;
}

time_t (*audit_clock)(time_t *) = time;

namespace {

void audit_set_entry(GData **list, const char *key, char *value)
{
    g_datalist_id_set_data_full(list, g_quark_from_string(key), value, nullptr);
}

} // namespace

int decompose_record(char *text, GData **list)
{
    g_datalist_init(list);
    char *pos = nullptr;
    for (char *piece = strtok_r(text, "#{}[]|", &pos); piece;
         piece = strtok_r(nullptr, "#{}[]|", &pos)) {
        char *eq = strchr(piece, '=');
        if (!eq) continue;
        *eq = '\0';
        audit_set_entry(list, piece, eq + 1);
    }
    return 0;
}

int decompose_record_params(char *text, GData **list)
{
    g_datalist_init(list);
    char *p = text + strspn(text, ";");
    while (*p) {
        char *end = strchr(p, ';');
        if (end) *end = '\0';
        char *hash = strchr(p, '#');
        if (hash) {
            *hash = '\0';
            audit_set_entry(list, p, hash + 1);
        }
        if (!end) break;
        p = end + 1;
        p += strspn(p, ";");
    }
    return 0;
}

int audit_get_task_and_event_id(int word, int *task, int *type)
{
    *task = static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
    *type = word & 0xffff;
    return *type;
}
