// Compiler and operating-system specifics, kept in one place so that the
// algorithm files stay plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define ZUBRIX_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZUBRIX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ZUBRIX_INLINE inline __attribute__((always_inline))
#define ZUBRIX_NOINLINE __attribute__((noinline))
// ZUBRIX_INLINE for a lambda: [&](int x) ZUBRIX_LAMBDA_INLINE { ... }.
#define ZUBRIX_LAMBDA_INLINE __attribute__((always_inline))
// Keeps the compiler from turning the branch it stands in into a select.
#define ZUBRIX_KEEP_BRANCH() __asm__ volatile("")
#else
#define ZUBRIX_LIKELY(x) (x)
#define ZUBRIX_UNLIKELY(x) (x)
#define ZUBRIX_INLINE inline
#define ZUBRIX_NOINLINE
#define ZUBRIX_LAMBDA_INLINE
#define ZUBRIX_KEEP_BRANCH()
#endif

// Compiles a function twice, for AVX2 and for the baseline instruction set,
// and picks one when the program starts; the results are identical.
// ZUBRIX_BASELINE_ONLY keeps the baseline alone, so that tests can run it.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(ZUBRIX_BASELINE_ONLY)
#define ZUBRIX_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define ZUBRIX_MULTIVERSION
#endif

namespace zubrix::detail {

// Asks for the cache line holding p to be loaded; never faults.
ZUBRIX_INLINE void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Maps `bytes` of zero-filled memory straight from the kernel, its first byte
// on an `alignment` boundary (a power of two), untouched until used; nullptr
// when it cannot be had. unmapMemory(p, bytes) gives it back to the system
// at once, where memory freed to the C library may stay with the process
// (below its mmap threshold, which grows as large blocks are freed).
void* mapZeroed(std::size_t bytes, std::size_t alignment);
void unmapMemory(void* p, std::size_t bytes);

// Asks the kernel to back [p, p + bytes) with huge pages where it can; a hint only.
void adviseHugePages(void* p, std::size_t bytes);

// Has the kernel back [p, p + bytes) with writable memory now, as the first
// writes would, without changing what it holds; a hint only (older kernels
// ignore it). Another thread may use the memory meanwhile.
void populateForWriting(void* p, std::size_t bytes);

// The cores this process may run on (its affinity mask), at least 1.
int usableCores();

// How many fork() calls this process descends from since the count was first
// read: fork() raises it in the child. Threads stay in the parent, so an
// object whose threads were started under an earlier count has none here.
uint64_t forkGeneration();

}  // namespace zubrix::detail
