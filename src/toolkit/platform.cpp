#include "toolkit/platform.h"

#include <atomic>
#include <thread>

#include <pthread.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

namespace zubrix::detail {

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
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace zubrix::detail
