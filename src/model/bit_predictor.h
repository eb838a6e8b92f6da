// BitPredictor: the whole model. pr() is the 12-bit probability that the
// next bit is 1 (2048 before the first update); update(bit) learns the coded
// bit and computes pr() for the next one. The coder calls update() for every
// bit, most significant bit of each byte first, in the same order on both
// sides, so compressor and decompressor see the same probabilities.
//
// Seven predictions are mixed: the match predictor, then six probability maps
// fed the bit-history states of the order-1 context (a direct table) and of
// the order-2, 3, 4, 6 and word contexts (hashed into the slot table). Two
// refinement maps adjust the mix under the partial byte and the last byte.
//
// Read me first: the six state pointers may name the same byte (see
// context_walk.h). Keep that aliasing exactly: it decides the archive bytes.
//
// The model's one definition is step<done>(): the done-th bit of a byte
// (1..8), its place fixed when compiled, on a Walk that holds everything a
// bit reads and moves. The coders' byte loops keep the Walk in their own
// locals (walk(), setWalk()); update() runs the same step on the member
// walk, for callers that go one bit at a time.
//
// create() must succeed before the first update(); it sizes the tables from
// modelSize (2^20 .. 2^29), takes huge pages for them when the expected
// input length makes them pay, and returns false when memory cannot be had.
#pragma once

#include <cstdint>

#include "model/context_walk.h"
#include "model/match_predictor.h"
#include "model/slot_table.h"
#include "toolkit/interp_map.h"
#include "toolkit/logistic_mixer.h"
#include "toolkit/bit_history.h"
#include "toolkit/prob_map.h"

namespace zubrix::detail {

class BitPredictor {
public:
    BitPredictor();
    BitPredictor(const BitPredictor&) = delete;
    BitPredictor& operator=(const BitPredictor&) = delete;

    bool create(uint32_t modelSize, int64_t inputBytes = 0);

    // What a bit reads and moves, for a loop that keeps it in locals: every
    // bit stores bit-history states, which are bytes, and the compiler must
    // assume that such a store may overwrite any member, so a loop on the
    // members would read them all again after each (the tables' addresses,
    // the state pointers, the selected entries, the partial byte).
    struct Walk {
        ContextWalk context;
        uint32_t c0 = 1;  // the partial byte with its leading 1
        uint32_t c4 = 0;  // the last four bytes
        uint32_t ctx[6] = {};
        // The entries of the last predictions, which the next bit trains:
        // the six context maps, the match map, the two refinement maps.
        uint32_t* selected[9] = {};
        // The mixer's last mix: its weight set, its inputs times 7 (which
        // takes the multiplication by 7 of the error off the path from one
        // mix to the next) and its output.
        MixerLanes* set = nullptr;
        MixerLanes inputs7 = {};
        int mixed = 2048;
        MatchPredictor::Walk match = {};
        int pr = 2048;
        // For a decoder's prefetches (predictAhead): the byte, with its
        // leading 1, whose lookups the last nibble boundary requested (0 for
        // none).
        uint32_t ahead = 0;
        // The tables' addresses.
        uint8_t* order1 = nullptr;
        uint32_t* maps = nullptr;  // the six context maps, 256 entries each
        uint32_t* matchMap = nullptr;
        uint32_t* refine1 = nullptr;
        uint32_t* refine2 = nullptr;
        MixerLanes* weights = nullptr;
    };
    const Walk& walk() const { return walk_; }
    void setWalk(const Walk& walk) { walk_ = walk; }

    // The done-th bit of a byte (1..8, most significant first): learns the
    // bit and returns the next bit's probability (also walk.pr). A loop
    // unrolled over a byte's eight bits makes each place a constant, which
    // measured fewer instructions and mispredictions than one copy that
    // branches on the place.
    // guessNextByte: whether prefetches must guess the next byte's lookups,
    // or the caller announces them with prefetchAhead(). predictAhead:
    // whether the lookups of the likely next nibble or byte are requested
    // half a byte ahead (for a decoder, which does not know it; see
    // prefetchGuessed()).
    template <int done, bool guessNextByte, bool predictAhead = false>
    ZUBRIX_INLINE int step(Walk& walk, int bit);

    int pr() const { return walk_.pr; }
    // Learns the bit and returns the new pr(), one bit at a time on the
    // member walk (for tests and single-bit callers; the coders' loops use
    // step() on their own copy).
    int update(int bit);

    // For a coder that knows the data ahead, at a byte boundary: starts
    // loading the slot groups that the lookups after `byte` (the next byte
    // to code) will probe, at its end and at the first nibble of `following`.
    // A byte ahead, their latency hides even where the table lives in main
    // memory. Only a hint: it changes no state.
    ZUBRIX_INLINE void prefetchAhead(const Walk& walk, uint32_t byte, uint32_t following) const;

    // Read-only views of the context state, for tests.
    uint32_t partialByte() const { return walk_.c0; }
    int bitCount() const { return 31 - __builtin_clz(walk_.c0); }
    uint32_t history() const { return walk_.c4; }
    uint32_t context(int k) const { return walk_.ctx[k]; }

private:
    template <bool guessNextByte, bool predictAhead>
    ZUBRIX_INLINE void prefetchLookups(int done, const Walk& walk) const;
    ZUBRIX_INLINE void prefetchPredicted(const Walk& walk, uint32_t byte) const;
    ZUBRIX_INLINE void prefetchGuessed(int done, Walk& walk) const;
    template <bool guessNextByte>
    ZUBRIX_INLINE void prefetchNextBit(int done, const Walk& walk) const;

    Walk walk_;
    SlotTable slots_;
    ProbMap maps_;  // the six context maps side by side
    InterpMap refine1_;
    InterpMap refine2_;
    ZeroedArray<MixerLanes> weights_;
    MatchPredictor match_;

    ZeroedArray<uint8_t> order1_;
};

namespace predictor_detail {

ZUBRIX_INLINE bool isUpper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
ZUBRIX_INLINE bool isLower(uint32_t c) { return c >= 'a' && c <= 'z'; }

// Weight-set base for a match of length 1..62: 5 + [len >= 8] + [len >= 12]
// + [len >= 16] + [len >= 32].
struct LengthBases {
    uint8_t base[63];
};
constexpr LengthBases makeLengthBases() {
    LengthBases table{};
    for (int len = 1; len < 63; ++len)
        table.base[len] = static_cast<uint8_t>(5 + (len >= 8) + (len >= 12) + (len >= 16) + (len >= 32));
    return table;
}
inline constexpr LengthBases kLengthBases = makeLengthBases();

// The context values after the byte ch completes, with c4 the history word
// that already holds ch. `next` may be `previous`.
ZUBRIX_INLINE void contextsAfter(uint32_t ch, uint32_t c4, const uint32_t* previous, uint32_t* next) {
    uint32_t order6 = (previous[4] * 352 + ch * 13) & 0x3FFFFFFFu;
    uint32_t folded = isUpper(ch) ? ch + 32 : ch;
    uint32_t word = isLower(folded) ? (previous[5] + folded) * 56 : 0;
    next[0] = ch << 8;
    next[1] = ((c4 & 0xFFFF) << 5) | 0x57000000u;
    next[2] = c4 * 768;
    next[3] = c4 * 5;
    next[4] = order6;
    next[5] = word;
}

}  // namespace predictor_detail

template <int done, bool guessNextByte, bool predictAhead>
ZUBRIX_INLINE int BitPredictor::step(Walk& w, int bit) {
    w.context.advance(bit);

    mixerTrain(*w.set, w.inputs7, (bit << 12) - w.mixed);

    // Every map trains the entry of its last prediction. They are different
    // tables, so all but one train together, in lanes, before any predicts.
    {
        uint32_t* const* entry = w.selected;
        MapLanes trained = {*entry[0], *entry[1], *entry[2], *entry[3], *entry[4], *entry[5], *entry[6], *entry[7]};
        trainLanes(trained, bit, MapLanes{1023, 1023, 1023, 1023, 1023, 1023, 1023, 255});
        for (int k = 0; k < 8; ++k) *entry[k] = trained[k];
        ProbMap::train(entry[8], bit, 255);
    }

    // The contexts move on; at the end of a byte and of its first nibble
    // the slots are looked up.
    uint32_t partial = 2 * w.c0 + static_cast<uint32_t>(bit);  // 256..511 after the eighth bit
    uint32_t lookups[5];
    if (done == 8) {
        uint32_t ch = partial - 256;
        w.c4 = (w.c4 << 8) | ch;
        predictor_detail::contextsAfter(ch, w.c4, w.ctx, w.ctx);
        for (int k = 1; k < 6; ++k) lookups[k - 1] = SlotTable::scramble(w.ctx[k]);
    } else if (done == 4) {
        for (int k = 1; k < 6; ++k) lookups[k - 1] = SlotTable::scramble(w.ctx[k] + partial);
    }
    w.context.moveOn<false>(done, bit, partial, lookups, slots_, w.order1);
    w.c0 = done == 8 ? 1 : partial;
    prefetchLookups<guessNextByte, predictAhead>(done, w);

    int32_t matchContext = match_.stepWalk<true>(done, w.match, partial);
    w.selected[6] = &w.matchMap[static_cast<uint32_t>(matchContext)];
    int matchInput = logit(static_cast<int>(*w.selected[6] >> 20));
    MatchPredictor::prefetchMapWalk(done, w.match, w.matchMap, partial);
    int length = w.match.matchLength;
    if (predictAhead) prefetchGuessed(done, w);

    uint8_t state[6];
    w.context.read(state);
    int input[6];
    for (int k = 0; k < 6; ++k) {
        w.selected[k] = &w.maps[256 * k + state[k]];
        input[k] = logit(static_cast<int>(*w.selected[k] >> 20));
    }

    // Weight set: the match length, or how many of the order-2, 3, 4 and 6
    // contexts have seen this bit before (counted in a loop: g++ 12.2
    // vectorises the plain sum of the four comparisons into the sum of their
    // masks), then the top bits of the last byte; a select, not a branch.
    int seen = 0;
    for (int k = 1; k < 5; ++k) seen += state[k] != 0;
    uint32_t base = length > 0 ? predictor_detail::kLengthBases.base[length] : static_cast<uint32_t>(seen);
    uint32_t c1 = w.c4 & 0xFF;
    w.set = &w.weights[base + 10 * (c1 >> 5)];
    MixerLanes inputs = {matchInput, input[0], input[1], input[2], input[3], input[4], input[5], 0};
    w.inputs7 = inputs * 7;
    // The dot product (mixerDot()) in general registers, where the inputs
    // are: moving them into lanes and summing the lanes lies on the path
    // from one probability to the next, and took longer.
    const MixerLanes& weights = *w.set;
    auto term = [&](int k, int in) ZUBRIX_LAMBDA_INLINE {
        return static_cast<uint32_t>(weights[k]) * static_cast<uint32_t>(in);
    };
    uint32_t dot = ((term(0, matchInput) + term(1, input[0])) + (term(2, input[1]) + term(3, input[2]))) +
                   ((term(4, input[3]) + term(5, input[4])) + term(6, input[5]));
    uint32_t mixed = mixPlaceOfDot(dot);
    int pr0 = static_cast<int>(mixed & 4095);
    w.mixed = pr0;

    int c0 = static_cast<int>(w.c0);
    int pr1 = (3 * InterpMap::refineMixedIn(w.refine1, mixed, c0, w.selected[7]) + pr0) >> 2;
    w.pr = (3 * InterpMap::refineIn(w.refine2, pr1, c0 ^ static_cast<int>(c1 << 6), w.selected[8]) + pr1) >> 2;
    prefetchNextBit<guessNextByte>(done, w);
    return w.pr;
}

// Every bit reads tables that do not fit the fastest cache, on the path from
// one bit's probability to the next: the order-1 states, the match map and
// the refinement maps. The next bit's entries are one of two (its partial
// byte is 2 c0 or 2 c0 + 1), so both are requested now, a whole update
// before they are needed (the match map's in step()).
template <bool guessNextByte>
ZUBRIX_INLINE void BitPredictor::prefetchNextBit(int done, const Walk& w) const {
    // Two bits early, for the four bytes still possible: the match
    // predictor's position table is larger than the fast caches at every
    // digit.
    if (guessNextByte && done == 6) {
        uint32_t first = 4u * w.c0;
        for (uint32_t byte = first; byte < first + 4; ++byte)
            match_.prefetchPositions(match_.hashesAfter(match_.hashes(), byte));
    }
    if (done == 7) {
        // One bit early, the buffer bytes that a new match's candidates
        // compare and predict (a lookup happens only without a match).
        if (w.match.matchLength == 0) {
            for (uint32_t byte = 2 * w.c0; byte < 2 * w.c0 + 2; ++byte)
                match_.prefetchCandidates(match_.hashesAfter(match_.hashes(), byte));
        }
        for (uint32_t ch = 2 * w.c0 - 256; ch < 2 * w.c0 - 254; ++ch) {
            prefetch(&w.order1[1 + (ch << 8)]);
            InterpMap::prefetchContextIn(w.refine2, 1 ^ (ch << 6));
        }
        InterpMap::prefetchContextIn(w.refine1, 1);
    } else {
        prefetch(&w.order1[2 * w.c0 + w.context.order1Row]);
        uint32_t c1 = w.c4 & 0xFF;
        InterpMap::prefetchContexts2In(w.refine1, 2 * w.c0);
        InterpMap::prefetchContexts2In(w.refine2, (2 * w.c0) ^ (c1 << 6));
    }
}

ZUBRIX_INLINE void BitPredictor::prefetchAhead(const Walk& w, uint32_t byte, uint32_t following) const {
    uint32_t next[6];
    predictor_detail::contextsAfter(byte, (w.c4 << 8) | byte, w.ctx, next);
    uint32_t nibble = 16 | (following >> 4);
    for (int k = 1; k < 6; ++k) {
        slots_.prefetch(next[k]);
        slots_.prefetch(next[k] + nibble);
    }
    match_.prefetchAhead(byte);
}

// At a byte boundary: starts loading the slot groups that `byte`, if it is
// the next one, will probe at its first nibble and at its end, and the match
// predictor's position entries after it. Only a hint: it changes no state.
ZUBRIX_INLINE void BitPredictor::prefetchPredicted(const Walk& w, uint32_t byte) const {
    uint32_t next[6];
    predictor_detail::contextsAfter(byte, (w.c4 << 8) | byte, w.ctx, next);
    uint32_t nibble = 16 | (byte >> 4);
    for (int k = 1; k < 6; ++k) {
        slots_.prefetch(w.ctx[k] + nibble);
        slots_.prefetch(next[k]);
    }
    match_.prefetchAhead(byte);
}

// For a decoder, which does not know the next byte: at a byte boundary a
// running match's byte is the likely next one, and its nibble and end
// lookups and position entries are requested there, as a coder that knows
// the byte requests them (prefetchAhead()). Without a match, at each nibble
// boundary the coming nibble is guessed from the order-3 slot just looked
// up, each bit the likelier one by its state's map entry (four loads that
// hit the first-level cache): at the byte boundary that nibble's lookups
// are requested, at the first nibble the end lookups and position entries
// of the byte it completes, half a byte ahead either way, where the
// two-candidate requests one bit ahead (prefetchLookups()) hide only part of
// a main-memory read. Only hints: nothing a prediction reads changes.
ZUBRIX_INLINE void BitPredictor::prefetchGuessed(int done, Walk& w) const {
    if (done != 8 && done != 4) return;
    if (w.match.matchLength > 0) {
        if (done == 8) {
            w.ahead = static_cast<uint32_t>(w.match.predicted);
            prefetchPredicted(w, w.ahead - 256);
        }
        return;
    }
    const uint8_t* states = w.context.slot[2];
    const uint32_t* map = &w.maps[256 * 2];
    uint32_t nibble = 1;  // the bits so far, most significant first, after a leading 1
    uint32_t inSlot = 1;  // where the next bit's state lies (see ContextWalk::moveOn())
    for (int j = 0; j < 4; ++j) {
        uint32_t bit = map[states[inSlot]] >> 31;  // the likelier bit: probability of a 1 at least a half
        nibble = 2 * nibble + bit;
        inSlot += (bit + 1) << j;
    }
    if (done == 8) {
        w.ahead = nibble << 4;
        for (int k = 1; k < 6; ++k) slots_.prefetch(w.ctx[k] + nibble);
    } else {
        uint32_t byte = ((w.c0 & 15) << 4) | (nibble & 15);
        w.ahead = 256 | byte;
        uint32_t next[6];
        predictor_detail::contextsAfter(byte, (w.c4 << 8) | byte, w.ctx, next);
        for (int k = 1; k < 6; ++k) slots_.prefetch(next[k]);
        match_.prefetchAhead(byte);
    }
}

// Slot lookups wait on memory: the table is far larger than the caches. The
// next update makes them when it completes a nibble or a byte, and only two
// partial bytes are possible by then, so both candidates' slot groups are
// requested one bit early, while this bit's mixing runs.
// (Two bits early, for four candidates, measured slower even where the table
// lives in main memory: twice the requests crowd out the useful ones. Issuing
// these with the next-bit requests, after the match step or at the end of the
// update, measured 3-7% slower at digit 9: the slot groups want the earlier
// start.)
//
// Where the byte boundary requested the lookups of a likely byte
// (predictAhead), and the bits so far agree with it, its candidate is
// requested already: only the other one is.
template <bool guessNextByte, bool predictAhead>
ZUBRIX_INLINE void BitPredictor::prefetchLookups(int done, const Walk& w) const {
    if (!guessNextByte || (done != 3 && done != 7)) return;
    uint32_t first = 2 * w.c0;
    uint32_t last = first + 1;
    if (predictAhead && (w.ahead >> (8 - done)) == w.c0) first = last = (w.ahead >> (7 - done)) ^ 1;
    for (uint32_t c0 = first; c0 <= last; ++c0) {
        if (done == 3) {
            for (int k = 1; k < 6; ++k) slots_.prefetch(w.ctx[k] + c0);
        } else {
            uint32_t ch = c0 - 256;
            uint32_t next[6];
            predictor_detail::contextsAfter(ch, (w.c4 << 8) | ch, w.ctx, next);
            for (int k = 1; k < 6; ++k) slots_.prefetch(next[k]);
        }
    }
}

}  // namespace zubrix::detail
