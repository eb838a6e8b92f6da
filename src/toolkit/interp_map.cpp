/*
 * Seeds one context's 24 buckets, then copies them to the others.
 */
#include "toolkit/interp_map.h"

namespace zubrix::detail {

bool InterpMap::create(int contexts) {
    if (!allocateEntries(24 * contexts)) return false;
    for (int j = 0; j < 24; ++j) {
        // Runs from -1963 at j = 0 to 1962 at j = 23.
        int t = (j * 8192 + 4096) / 48 - 2048;
        entries_[j] = (static_cast<uint32_t>(logistic(t)) << 20) + 6;
    }
    repeatPattern(24);
    return true;
}

}  // namespace zubrix::detail
