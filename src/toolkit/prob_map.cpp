#include "toolkit/prob_map.h"

#include <cstring>

namespace zubrix::detail {

bool ProbMap::create(int entries) {
    if (!allocateEntries(entries)) return false;
    if (entries > 0) {
        entries_[0] = 0x80000000u;
        repeatPattern(1);
    }
    return true;
}

bool ProbMap::allocateEntries(int entries) {
    if (!entries_.allocate(static_cast<std::size_t>(entries))) return false;
    entries_.populateAll();  // every entry is written at once
    size_ = entries;
    selected_ = entries_.data();
    return true;
}

// Copies in doubling steps: a map has up to 393,216 entries and is made for
// every run, and one memcpy per step costs far less than a store per entry
// (under the sanitizers, which check each store, several times less).
void ProbMap::repeatPattern(int length) {
    uint32_t* entries = entries_.data();
    for (int done = length; done < size_; done *= 2) {
        int count = done < size_ - done ? done : size_ - done;
        std::memcpy(entries + done, entries, static_cast<std::size_t>(count) * sizeof *entries);
    }
}

}  // namespace zubrix::detail
