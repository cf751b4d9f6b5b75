// Platform identification: the built-in table of the unit's platforms, from the PIC platform
// string to an id and from the id to the product name. Owns the table.
#include <cstring>

#include "dax_common.h"

namespace {

struct platform_entry {
    int id;
    const char *pic_str; // the HW= token of the PIC platform string
    const char *name;
};

// Id 0 is the unknown platform and has no name.
constexpr platform_entry platforms[] = {
    {1, "HW=RVQ", "RVQ"},
    {2, "HW=RVQ2", "RVQ2"},
    {3, "HW=RVX", "RVX"},
    {4, "HW=RVM", "RVM"},
};

// The token stands in the string as a whole word: it ends at the end or at a separator.
bool holds_token(const char *text, const char *token)
{
    size_t n = strlen(token);
    for (const char *p = strstr(text, token); p; p = strstr(p + 1, token)) {
        char after = p[n];
        bool starts = p == text || p[-1] == ' ' || p[-1] == ';' || p[-1] == ',' || p[-1] == '\t';
        bool ends = after == '\0' || after == ' ' || after == ';' || after == ',' ||
                    after == '\n' || after == '\t' || after == '\r';
        if (starts && ends) return true;
    }
    return false;
}

} // namespace

extern "C" {

int platform_get_id_from_pic_str(const char *pic_str)
{
    if (!pic_str) return 0;
    for (const platform_entry &p : platforms)
        if (holds_token(pic_str, p.pic_str)) return p.id;
    return 0;
}

const char *platform_get_name(int id)
{
    for (const platform_entry &p : platforms)
        if (p.id == id) return p.name;
    return nullptr;
}

} // extern "C"
