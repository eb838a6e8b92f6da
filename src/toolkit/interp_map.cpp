#include "toolkit/interp_map.h"

namespace zubrix::detail {

bool InterpMap::create(int contexts) {
    if (!ProbMap::create(24 * contexts)) return false;
    for (int i = 0; i < size_; ++i) {
        int j = i % 24;
        int t = (j * 8192 + 4096) / 48 - 2048;
        entries_[i] = (static_cast<uint32_t>(logistic(t)) << 20) + 6;
    }
    return true;
}

}  // namespace zubrix::detail
