#include "toolkit/prob_map.h"

namespace zubrix::detail {

bool ProbMap::create(int entries) {
    if (!entries_.allocate(static_cast<std::size_t>(entries))) return false;
    size_ = entries;
    selected_ = entries_.data();
    for (int i = 0; i < entries; ++i) entries_[i] = 0x80000000u;
    return true;
}

}  // namespace zubrix::detail
