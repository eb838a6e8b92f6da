/*
 * Wraps the kernel's calls for mapping memory, noticing forks and counting cores. mapZeroed() and
 * unmapMemory() round a byte count to pages the same way, so a block goes back whole when given
 * the size it was asked with. The madvise results are ignored, since a refusal leaves the memory
 * usable as it was.
 */
#include "toolkit/platform.h"

#include <atomic>
#include <thread>

#include <pthread.h>

#if defined(__linux__)
#include <sched.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

namespace zubrix::detail {

namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t wholePages(std::size_t bytes) {
    std::size_t page = pageSize();
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* mapZeroed(std::size_t bytes, std::size_t alignment) {
    std::size_t length = wholePages(bytes);
    // Near the top of size_t the rounding wraps to a length below bytes, which is refused here
    // like a request for nothing.
    if (length == 0 || length < bytes) return nullptr;
    // A larger alignment than a page's: a mapping one alignment longer, of
    // which the parts before the boundary and after the length go back.
    std::size_t extra = alignment > pageSize() ? alignment : 0;
    if (length + extra < length) return nullptr;
    void* mapped = mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if (extra == 0) return mapped;
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // With an alignment of 0x10000 and start at 0x13000, aligned is 0x20000: 0xd000 bytes go back
    // in front and 0x3000 behind.
    auto aligned = (start + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    std::size_t after = start + length + extra - (aligned + length);
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
    return reinterpret_cast<void*>(aligned);
}

void unmapMemory(void* p, std::size_t bytes) {
    if (p != nullptr) munmap(p, wholePages(bytes));
}

void adviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void populateForWriting(void* p, std::size_t bytes) {
#if defined(__linux__)
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14 on
    madvise(p, bytes, kPopulateWrite);
#else
    (void)p;
    (void)bytes;
#endif
}

namespace {

std::atomic<uint64_t> forksSeen{0};

// Runs in the child only, being the third handler given to pthread_atfork, so the parent's count
// stays put.
void countFork() { forksSeen.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t forkGeneration() {
    // Registered once, before the first count is read: a fork before then
    // concerns no object that read it.
    static const int registered = pthread_atfork(nullptr, nullptr, &countFork);
    (void)registered;
    return forksSeen.load(std::memory_order_relaxed);
}

int usableCores() {
#if defined(__linux__)
    cpu_set_t allowed;
    // The call fails when the kernel's mask is larger than cpu_set_t; the count then comes from
    // hardware_concurrency(), which may itself answer 0 for unknown.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace zubrix::detail
