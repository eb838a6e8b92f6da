// InterpMap: refines a probability under a small context. Each context owns
// 24 ProbMap entries (buckets) along the logit axis; refine() interpolates
// between the two buckets around logit(pr) and remembers the nearer one,
// which the next update() trains with count limit 255. A new map is close to
// the identity (it moves a probability by at most 66).
//
// Per bit: update(bit), then refine(pr, cx). Not checked: pr in 0..4095,
// cx < the number of contexts, bit in {0, 1}.
#pragma once

#include "toolkit/logistic.h"
#include "toolkit/prob_map.h"

namespace zubrix::detail {

// Where each probability falls among a context's buckets (see refineIn()):
// the lower bucket, the weight of the upper one and the nearer bucket. One
// load of it takes the place of the logit's load, a multiplication and
// three shifts and masks on the path from one refinement to the next.
struct RefinePlaces {
    struct Place {
        uint16_t weight;
        uint8_t lower;
        uint8_t nearer;
    };
    Place at[4096];
};

constexpr RefinePlaces makeRefinePlaces() {
    RefinePlaces table{};
    for (int pr = 0; pr < 4096; ++pr) {
        uint32_t v = static_cast<uint32_t>(logitTable(pr) * 23 + 47104);  // at least 2
        uint32_t w = v & 4095;
        table.at[pr] = {static_cast<uint16_t>(w), static_cast<uint8_t>(v >> 12), static_cast<uint8_t>((v >> 12) + (w >> 11))};
    }
    return table;
}

inline constexpr RefinePlaces refinePlaces = makeRefinePlaces();

// For a mixer's output, logistic(d) for d in -2048..2048 (at d + 2048) and
// its place in one word: the probability in bits 0..11, the weight in bits
// 12..23, the lower bucket from bit 24 (the nearer is lower + weight / 2048).
// One load from the mix to the first refinement's buckets, where the
// logistic and the place took two one after the other.
struct MixPlaces {
    uint32_t at[4097];
};

constexpr MixPlaces makeMixPlaces() {
    MixPlaces table{};
    for (int d = -2048; d <= 2048; ++d) {
        uint32_t pr = static_cast<uint32_t>(logistic(d));
        const RefinePlaces::Place& place = refinePlaces.at[pr];
        table.at[d + 2048] = pr | static_cast<uint32_t>(place.weight) << 12 | static_cast<uint32_t>(place.lower) << 24;
    }
    return table;
}

inline constexpr MixPlaces mixPlaces = makeMixPlaces();

// logisticOfDot(dot) with its place: the mixPlaces word of a dot product
// (modulo 2^32) >> 16, its saturated ends branches as there.
ZUBRIX_INLINE uint32_t mixPlaceOfDot(uint32_t dot) {
    int d = static_cast<int32_t>(dot) >> 16;
    if (d > 2047) return mixPlaces.at[4096];
    if (d < -2047) return mixPlaces.at[0];
    return mixPlaces.at[static_cast<uint32_t>(d + 2048)];
}

class InterpMap : public ProbMap {
public:
    // Seeds bucket j of every context with (logistic(t) << 20) + 6, where
    // t = (j * 8192 + 4096) / 48 - 2048: the centres of 24 equal bins, with a
    // starting count of 6. Returns false when memory cannot be had.
    bool create(int contexts);

    ZUBRIX_INLINE void update(int bit) { ProbMap::update(bit, 255); }

    // Buckets sit at logit k * 4096 / 23 - 2048; v is the position in units
    // of 1/4096 of a bucket, w the weight of the upper neighbour.
    ZUBRIX_INLINE int refine(int pr, int cx) { return refineIn(entries_.data(), pr, cx, selected_); }

    // refine() on the entries of a map, for a caller that keeps the selected
    // entry (the one the next update trains) itself.
    // The index is unsigned: it needs no sign extension.
    static ZUBRIX_INLINE int refineIn(uint32_t* entries, int pr, int cx, uint32_t*& selected) {
        const RefinePlaces::Place& place = refinePlaces.at[static_cast<uint32_t>(pr)];
        return refineAt(entries, place.weight, place.lower, place.nearer, cx, selected);
    }

    // refineIn() of a mixer's output, from its mixPlaces word.
    static ZUBRIX_INLINE int refineMixedIn(uint32_t* entries, uint32_t mixPlace, int cx, uint32_t*& selected) {
        uint32_t weight = (mixPlace >> 12) & 4095;
        uint32_t lower = mixPlace >> 24;
        return refineAt(entries, weight, lower, lower + (weight >> 11), cx, selected);
    }

    static ZUBRIX_INLINE int refineAt(uint32_t* entries, uint32_t w, uint32_t lower, uint32_t nearer, int cx,
                                      uint32_t*& selected) {
        uint32_t* context = &entries[24 * static_cast<uint32_t>(cx)];
        const uint32_t* pair = &context[lower];
        uint32_t out = ((pair[0] >> 13) * (4096 - w) + (pair[1] >> 13) * w) >> 19;
        selected = &context[nearer];
        return static_cast<int>(out);
    }

    // Starts loading the 24 entries of context cx (96 bytes), or of cx and
    // cx + 1 for prefetchContexts2In (cx even: 192 bytes from a cache line's
    // start, the entries starting on one, so three lines); the In forms for a
    // caller that holds the entries' address.
    ZUBRIX_INLINE void prefetchContext(uint32_t cx) const { prefetchContextIn(entries_.data(), cx); }
    static ZUBRIX_INLINE void prefetchContextIn(const uint32_t* entries, uint32_t cx) {
        const char* p = reinterpret_cast<const char*>(&entries[24 * cx]);
        detail::prefetch(p);
        detail::prefetch(p + 95);
    }
    static ZUBRIX_INLINE void prefetchContexts2In(const uint32_t* entries, uint32_t cx) {
        const char* p = reinterpret_cast<const char*>(&entries[24 * cx]);
        detail::prefetch(p);
        detail::prefetch(p + 64);
        detail::prefetch(p + 128);
    }
};

}  // namespace zubrix::detail
