// Compiler and operating-system specifics, kept in one place so that the
// algorithm files stay plain C++.
#pragma once

#include <cstddef>

#if defined(__GNUC__)
#define ZUBRIX_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZUBRIX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ZUBRIX_INLINE inline __attribute__((always_inline))
#define ZUBRIX_NOINLINE __attribute__((noinline))
#else
#define ZUBRIX_LIKELY(x) (x)
#define ZUBRIX_UNLIKELY(x) (x)
#define ZUBRIX_INLINE inline
#define ZUBRIX_NOINLINE
#endif

namespace zubrix {

// Asks for the cache line holding p to be loaded; never faults.
ZUBRIX_INLINE void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Asks the kernel to back [p, p + bytes) with huge pages where it can; a hint only.
void adviseHugePages(void* p, std::size_t bytes);

}  // namespace zubrix
