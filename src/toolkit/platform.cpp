/*
 * Passes memory hints to the kernel, ignoring their results since they change only speed, and
 * counts usable cores.
 */
#include "toolkit/platform.h"

#include <thread>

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
    // A kernel that does not know this advice returns an error, and the pages are then faulted in
    // by the first writes.
    madvise(p, bytes, kPopulateWrite);
#else
    (void)p;
    (void)bytes;
#endif
}

int usableCores() {
#if defined(__linux__)
    cpu_set_t allowed;
    // The call fails when the kernel's mask is larger than cpu_set_t; the count below then serves.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown.
    return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace zubrix::detail
