// ProbMap: adaptive context -> probability map. Each 32-bit entry holds a
// 22-bit probability (bits 31..10) and a 10-bit training count (bits 9..0);
// the count picks the adaptation rate, about 2/(2n+3) of the distance to the
// target, so young entries learn fast and old ones slowly.
//
// Per bit: update(bit, limit) trains the entry chosen by the last predict()
// (entry 0 before the first), then predict(cx) chooses entry cx and returns
// its 12-bit probability. Neither checks its arguments: cx < size(),
// bit in {0, 1}, limit 255 or 1023.
//
// trainLanes() is update() for eight entries of different maps at once.
#pragma once

#include <cstdint>

#include "toolkit/platform.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

// Adaptation rates shared by every map: rate[n] = 16384 / (2n + 3), truncated.
struct RateTable {
    uint16_t rate[1024];  // 16 bits keep the table small in the cache
};

constexpr RateTable makeRateTable() {
    RateTable table{};
    for (int n = 0; n < 1024; ++n) table.rate[n] = static_cast<uint16_t>(16384 / (2 * n + 3));
    return table;
}

inline constexpr RateTable rateTable = makeRateTable();

// Eight 32-bit lanes, one entry (or one count limit) per lane.
using MapLanes = uint32_t __attribute__((vector_size(32)));

// Each lane becomes what ProbMap::update() makes of that entry under that
// lane's limit. The rate is computed, not looked up (a table read per lane
// costs more than the whole rest): 16384 / (2n + 3) with 2n + 3 odd lies at
// least 1/2049 from an integer, and float division misses it by at most
// 5461 * 2^-24 < 1/3000, so the truncated float quotient is the table's value.
// The count's mask is two shifts and the 3 a float: g++ 12 builds a constant
// vector of equal integer lanes with three instructions at every use.
ZUBRIX_INLINE void trainLanes(MapLanes& entries, int bit, const MapLanes& limits) {
    using SignedLanes = int32_t __attribute__((vector_size(32)));
    using FloatLanes = float __attribute__((vector_size(32)));
    MapLanes twiceCount = (entries << 22) >> 21;
    MapLanes stored = entries + ((twiceCount - 2 * limits) >> 31);
    SignedLanes step = ((bit << 22) - reinterpret_cast<SignedLanes>(entries >> 10)) >> 3;
    FloatLanes divisor = __builtin_convertvector(reinterpret_cast<SignedLanes>(twiceCount), FloatLanes) + 3.0f;
    SignedLanes rate = __builtin_convertvector(16384.0f / divisor, SignedLanes);
    MapLanes delta = reinterpret_cast<MapLanes>(step) * reinterpret_cast<MapLanes>(rate);
    entries = stored + (delta & 0xFFFFFC00u);
}

class ProbMap {
public:
    // Every entry starts at 0x80000000: probability one half, count 0.
    // Returns false when the entries cannot be allocated.
    bool create(int entries);

    ZUBRIX_INLINE void update(int bit, uint32_t limit) { train(selected_, bit, limit); }

    // update() of `entry`, for a caller that keeps the selected entry itself.
    static ZUBRIX_INLINE void train(uint32_t* entry, int bit, uint32_t limit) {
        uint32_t e = *entry;
        uint32_t count = e & 1023;
        int32_t p22 = static_cast<int32_t>(e >> 10);
        // Raising the count up to the limit: a map trained under one limit
        // never holds a count above it, so "count + 1, or the limit once
        // reached" is "count + 1 while below the limit", and count - limit
        // wraps to a number with its top bit set exactly while below.
        uint32_t stored = e + ((count - limit) >> 31);
        // The signed product fits in 32 bits; unsigned arithmetic gives the same
        // bits, and masking the low 10 bits floors it to a multiple of 1024.
        int32_t step = ((bit << 22) - p22) >> 3;
        uint32_t delta = static_cast<uint32_t>(step) * static_cast<uint32_t>(rateTable.rate[count]);
        *entry = stored + (delta & 0xFFFFFC00u);
    }

    ZUBRIX_INLINE int predict(int cx) {
        selected_ = &entries_[cx];
        return static_cast<int>(*selected_ >> 20);
    }

    // Starts loading entry cx (and its neighbours on the same cache line).
    ZUBRIX_INLINE void prefetch(int cx) const { detail::prefetch(&entries_[cx]); }

    // The entry the next update() would train, for training in lanes.
    uint32_t* selectedEntry() const { return selected_; }

    uint32_t* entries() { return entries_.data(); }
    int size() const { return size_; }
    uint32_t entry(int i) const { return entries_[i]; }
    int selected() const { return static_cast<int>(selected_ - entries_.data()); }

protected:
    // For a map that seeds its own entries: allocates them (size() of them,
    // the first selected) without setting them, and fills all of them with
    // the first `length` entries repeated (length <= size()).
    bool allocateEntries(int entries);
    void repeatPattern(int length);

    int size_ = 0;
    uint32_t* selected_ = nullptr;  // the entry the next update trains
    ZeroedArray<uint32_t> entries_;
};

}  // namespace zubrix::detail
