#include "toolkit/platform.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zubrix {

void adviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace zubrix
