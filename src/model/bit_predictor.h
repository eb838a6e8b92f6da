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
// Read me first: the six state pointers may name the same byte, and each
// advances it once per bit in turn. At the start of a run pointers 1..5 walk
// the order-1 table (they only move by in-slot steps until the first lookup at
// the fourth bit), and equal context values share one slot. Keep that
// aliasing exactly: it decides the archive bytes.
//
// create() must succeed before the first update(); it sizes the tables from
// modelSize (2^20 .. 2^29), takes huge pages for them when the expected
// input length makes them pay, and returns false when memory cannot be had.
#pragma once

#include <cstdint>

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

    int pr() const { return pr_; }
    // Learns the bit and returns the new pr(). Inline: the coder's loops over
    // a block are compiled once per instruction set, with this inside them.
    ZUBRIX_INLINE int update(int bit) { return learn<true>(bit); }
    // update() for a coder that calls prefetchAhead() at every byte
    // boundary: it leaves out the slot prefetches that guess the next byte.
    ZUBRIX_INLINE int updateKnowingAhead(int bit) { return learn<false>(bit); }

    // For a coder that knows the data ahead, at a byte boundary: starts
    // loading the slot groups that the lookups after `byte` (the next byte
    // to code) will probe, at its end and at the first nibble of `following`.
    // A byte ahead, their latency hides even where the table lives in main
    // memory. Only a hint: it changes no state.
    void prefetchAhead(uint32_t byte, uint32_t following) const;

    // Read-only views of the context state, for tests.
    uint32_t partialByte() const { return c0_; }
    int bitCount() const { return bitCount_; }
    uint32_t history() const { return c4_; }
    uint32_t context(int k) const { return ctx_[k]; }

private:
    // guessNextByte: whether prefetches must guess the next byte's lookups,
    // or the caller announces them with prefetchAhead().
    template <bool guessNextByte>
    ZUBRIX_INLINE int learn(int bit);
    void prefetchLookups() const;
    template <bool guessNextByte>
    void prefetchNextBit() const;

    int pr_ = 2048;

    uint32_t c0_ = 1;
    int bitCount_ = 0;
    uint32_t c4_ = 0;
    uint32_t ctx_[6] = {};
    // Where the states for the next bit lie: the order-1 state, and byte
    // inSlot_ of the current slot of each hashed context (slot_[0] unused).
    // Until the first lookup the "slots" are the start of the order-1 table.
    uint8_t* order1State_;
    uint8_t* slot_[6];
    uint32_t inSlot_ = 0;

    SlotTable slots_;
    ProbMap maps_[6];
    InterpMap refine1_;
    InterpMap refine2_;
    LogisticMixer mixer_;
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

template <bool guessNextByte>
ZUBRIX_INLINE int BitPredictor::learn(int bit) {
    // The six states may be the same byte: advance them one after another,
    // each reading what the one before it wrote.
    {
        uint8_t* state[6] = {order1State_,        slot_[1] + inSlot_, slot_[2] + inSlot_,
                             slot_[3] + inSlot_, slot_[4] + inSlot_, slot_[5] + inSlot_};
        for (uint8_t* s : state) *s = BitHistoryTable::next(*s, bit);
    }

    mixer_.train(bit);

    // Every map trains the entry of its last prediction. They are different
    // tables, so all but one train together, in lanes, before any predicts.
    {
        uint32_t* entry[8] = {maps_[0].selectedEntry(), maps_[1].selectedEntry(), maps_[2].selectedEntry(),
                              maps_[3].selectedEntry(), maps_[4].selectedEntry(), maps_[5].selectedEntry(),
                              match_.map().selectedEntry(), refine1_.selectedEntry()};
        MapLanes trained = {*entry[0], *entry[1], *entry[2], *entry[3], *entry[4], *entry[5], *entry[6], *entry[7]};
        trainLanes(trained, bit, MapLanes{1023, 1023, 1023, 1023, 1023, 1023, 1023, 255});
        for (int k = 0; k < 8; ++k) *entry[k] = trained[k];
        refine2_.update(bit);
    }

    ++bitCount_;
    c0_ = 2 * c0_ + static_cast<uint32_t>(bit);
    if (c0_ >= 256) {
        uint32_t ch = c0_ - 256;
        c4_ = (c4_ << 8) | ch;
        predictor_detail::contextsAfter(ch, c4_, ctx_, ctx_);
        for (int k = 1; k < 6; ++k) slot_[k] = slots_.find(ctx_[k]);
        inSlot_ = 1;
        c0_ = 1;
        bitCount_ = 0;
    } else if (bitCount_ == 4) {
        for (int k = 1; k < 6; ++k) slot_[k] = slots_.find(ctx_[k] + c0_);
        inSlot_ = 1;
    } else {
        // Inside a nibble the five states move alike, from byte 1 of their
        // slots to 2 + b1, then 4 + b1 + 2*b2, then 8 + b1 + 2*b2 + 4*b3.
        inSlot_ += (bit + 1) << ((bitCount_ & 3) - 1);
    }
    order1State_ = &order1_[c0_ + ctx_[0]];
    if (guessNextByte) prefetchLookups();

    int matchInput = match_.step(bit);
    int length = match_.matchLength();

    uint8_t state[6] = {*order1State_,        slot_[1][inSlot_], slot_[2][inSlot_],
                        slot_[3][inSlot_], slot_[4][inSlot_], slot_[5][inSlot_]};
    int input[6];
    for (int k = 0; k < 6; ++k) input[k] = logit(maps_[k].predict(state[k]));

    // Weight set: the match length, or how many of the order-2, 3, 4 and 6
    // contexts have seen this bit before, then the top bits of the last byte.
    int base;
    if (length > 0)
        base = predictor_detail::kLengthBases.base[length];
    else
        base = (state[1] != 0) + (state[2] != 0) + (state[3] != 0) + (state[4] != 0);
    uint32_t c1 = c4_ & 0xFF;
    mixer_.select(base + 10 * static_cast<int>(c1 >> 5));
    int pr0 = mixer_.mix(MixerLanes{matchInput, input[0], input[1], input[2], input[3], input[4], input[5], 0});

    int pr1 = (3 * refine1_.refine(pr0, static_cast<int>(c0_)) + pr0) >> 2;
    pr_ = (3 * refine2_.refine(pr1, static_cast<int>(c0_ ^ (c1 << 6))) + pr1) >> 2;
    prefetchNextBit<guessNextByte>();
    return pr_;
}

// Every bit reads tables that do not fit the fastest cache, on the path from
// one bit's probability to the next: the order-1 states, the match map and
// the refinement maps. The next bit's entries are one of two (its partial
// byte is 2 c0 or 2 c0 + 1), so both are requested now, a whole update
// before they are needed.
template <bool guessNextByte>
ZUBRIX_INLINE void BitPredictor::prefetchNextBit() const {
    match_.prefetchNext<guessNextByte>();
    if (bitCount_ == 7) {
        for (uint32_t ch = 2 * c0_ - 256; ch < 2 * c0_ - 254; ++ch) {
            prefetch(&order1_[1 + (ch << 8)]);
            refine2_.prefetchContext(1 ^ (ch << 6));
        }
        refine1_.prefetchContext(1);
    } else {
        prefetch(&order1_[2 * c0_ + ctx_[0]]);
        uint32_t c1 = c4_ & 0xFF;
        refine1_.prefetchContexts2(2 * c0_);
        refine2_.prefetchContexts2((2 * c0_) ^ (c1 << 6));
    }
}

ZUBRIX_INLINE void BitPredictor::prefetchAhead(uint32_t byte, uint32_t following) const {
    uint32_t next[6];
    predictor_detail::contextsAfter(byte, (c4_ << 8) | byte, ctx_, next);
    uint32_t nibble = 16 | (following >> 4);
    for (int k = 1; k < 6; ++k) {
        slots_.prefetch(next[k]);
        slots_.prefetch(next[k] + nibble);
    }
    match_.prefetchAhead(byte);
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
ZUBRIX_INLINE void BitPredictor::prefetchLookups() const {
    if (bitCount_ == 3) {
        for (uint32_t c0 = 2 * c0_; c0 < 2 * c0_ + 2; ++c0)
            for (int k = 1; k < 6; ++k) slots_.prefetch(ctx_[k] + c0);
    } else if (bitCount_ == 7) {
        for (uint32_t ch = 2 * c0_ - 256; ch < 2 * c0_ - 254; ++ch) {
            uint32_t next[6];
            predictor_detail::contextsAfter(ch, (c4_ << 8) | ch, ctx_, next);
            for (int k = 1; k < 6; ++k) slots_.prefetch(next[k]);
        }
    }
}

}  // namespace zubrix::detail
