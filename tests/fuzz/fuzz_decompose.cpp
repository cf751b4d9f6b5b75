// Fuzz target: both record decomposers over arbitrary text, of any length. Property: no crash,
// no leak, every key and value points into the decomposed text, keys are unique, and a lookup
// finds each entry's own value. Memory does not grow with the distinct keys seen over a run.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dax_audit_utils.h"
#include "handles.h"

namespace {

bool inside(const char *p, const char *begin, const char *end) { return p >= begin && p <= end; }

void run(const uint8_t *data, size_t size, int (*parser)(char *, audit_kv_list *))
{
    audit_kv kv;
    kv.text = static_cast<char *>(malloc(size + 1));
    if (!kv.text) return;
    memcpy(kv.text, data, size);
    kv.text[size] = '\0';
    const char *begin = kv.text, *end = kv.text + size;
    if (parser(kv.text, &kv.list) != 0) abort();
    for (const audit_kv_entry &e : kv.list) {
        if (!inside(e.key, begin, end) || !inside(e.value, begin, end)) abort();
        if (strlen(e.value) > static_cast<size_t>(end - e.value)) abort();
        if (kv.list.get(e.key) != e.value) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size, decompose_record);
    run(data, size, decompose_record_params);
    return 0;
}
