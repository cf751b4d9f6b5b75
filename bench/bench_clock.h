// What the in-process benchmark drivers share: a monotonic clock in seconds, and the next
// definition of a symbol they stand in front of (the platform library's renderers, timed).
#pragma once

#include <dlfcn.h>

#include <chrono>

inline double bench_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename F> F bench_next_symbol(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
