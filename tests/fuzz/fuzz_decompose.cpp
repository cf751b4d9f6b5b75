// Fuzz target: both record decomposers over arbitrary text. Property: no crash, no leak, and
// every value points into the decomposed text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dax_audit_utils.h"
#include "handles.h"

namespace {

struct bounds {
    const char *begin, *end;
};

void check_entry(GQuark key, gpointer value, gpointer user)
{
    const bounds *b = static_cast<const bounds *>(user);
    const char *v = static_cast<const char *>(value);
    if (!g_quark_to_string(key) || v < b->begin || v > b->end) abort();
    if (strlen(v) > static_cast<size_t>(b->end - v)) abort();
}

void run(const uint8_t *data, size_t size, int (*parser)(char *, GData **))
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    GData *list;
    if (parser(text, &list) != 0) abort();
    bounds b{text, text + size};
    g_datalist_foreach(&list, check_entry, &b);
    g_datalist_clear(&list);
    free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The interned key table grows with every distinct key ever seen; keep inputs short.
    if (size > 4096) return 0;
    run(data, size, decompose_record);
    run(data, size, decompose_record_params);
    return 0;
}
