// SlotTable: the hashed store of bit histories shared by the five hashed
// contexts. find(h) maps a 32-bit context value to a 16-byte slot: byte 0 is
// a check byte, bytes 1..15 the states of the four bits of one nibble
// (byte 1, then 2 + b1, then 4 + b1 + 2*b2, then 8 + b1 + 2*b2 + 4*b3).
// A lookup probes three slots of one aligned 64-byte group and, when none
// carries the check byte, clears and claims the one of lowest priority
// (byte 1). It never fails; a claimed slot may have belonged to another
// context, and a false match on the check byte is possible.
#pragma once

#include <cstdint>
#include <cstring>

#include "toolkit/platform.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

class SlotTable {
public:
    // bytes: a power of two, at least 64; inputBytes: the expected input
    // length, which decides on huge pages. Returns false when memory cannot be had.
    bool create(uint32_t bytes, int64_t inputBytes = 0);

    // The check byte and home slot of a context value.
    static ZUBRIX_INLINE uint32_t scramble(uint32_t h) {
        h *= 123456791u;
        h = (h << 16) | (h >> 16);
        return h * 234567891u;
    }

    ZUBRIX_INLINE uint8_t* find(uint32_t h) { return findBranching(scramble(h)); }

    // find(h) for a caller that has scramble(h) already, with a branch per
    // probe: where the slot's states are on the path to the next
    // probability, a guessed slot lets the processor go on before the
    // probes' loads arrive.
    ZUBRIX_INLINE uint8_t* findBranching(uint32_t h) {
        uint8_t check = static_cast<uint8_t>(h >> 24);
        uint32_t i = (h << 4) & (size_ - 16);
        uint8_t* s = slots_;
        if (s[i] == check) return s + i;
        if (s[i ^ 16] == check) return s + (i ^ 16);
        if (s[i ^ 32] == check) return s + (i ^ 32);
        return claim(i, check);
    }

    // find(h) for a caller that has scramble(h) already, choosing among the
    // probed slots without branches (for a loop whose next step does not
    // wait on the slot): which slot carries the check byte is a
    // coin toss to a branch predictor; only the claim of a slot, when none
    // does, takes a branch.
    ZUBRIX_INLINE uint8_t* findScrambled(uint32_t scrambled) {
        uint8_t check = static_cast<uint8_t>(scrambled >> 24);
        uint32_t i = (scrambled << 4) & (size_ - 16);
        uint8_t* s = slots_;
        uint32_t found = s[i ^ 32] == check ? i ^ 32 : 1;
        found = s[i ^ 16] == check ? i ^ 16 : found;
        found = s[i] == check ? i : found;
        if (found == 1) return claim(i, check);
        return s + found;
    }

    // Starts loading the slot group that find(h) will probe.
    ZUBRIX_INLINE void prefetch(uint32_t h) const { prefetchScrambled(scramble(h)); }
    ZUBRIX_INLINE void prefetchScrambled(uint32_t scrambled) const {
        detail::prefetch(slots_ + ((scrambled << 4) & (size_ - 16)));
    }

    // See ZeroedArray::populate().
    void populate(int part, int parts) { memory_.populate(part, parts); }

    uint32_t size() const { return size_; }
    uint8_t* slots() const { return slots_; }

private:
    ZUBRIX_INLINE uint8_t* claim(uint32_t i, uint8_t check) {
        uint8_t* s = slots_;
        uint32_t j = i;
        if (s[i + 1] > s[(i ^ 16) + 1] || s[i + 1] > s[(i ^ 32) + 1]) j = i ^ 16;
        if (s[j + 1] > s[(j ^ 48) + 1]) j ^= 48;
        std::memset(s + j, 0, 16);
        s[j] = check;
        return s + j;
    }

    uint8_t* slots_ = nullptr;
    uint32_t size_ = 0;
    ZeroedArray<uint8_t> memory_;
};

}  // namespace zubrix::detail
