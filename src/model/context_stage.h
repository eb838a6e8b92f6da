// ContextStage, MapStage, MatchStage and MixingStage: the model of
// BitPredictor cut in four, for a compressor that runs the parts on
// different threads. Together they give exactly BitPredictor's
// probabilities.
//
// The first three hold every part whose state depends on the coded bits
// alone, so they can run ahead of the coder over bytes it has not reached.
// For every bit they learn, each writes a record for the next bit:
//   ContextStage: the order-1 table and the slot table, with the six
//     bit-history states they advance: the six states of the next bit;
//   MapStage (map_stage.h): the six probability maps the states feed: six
//     mixer inputs, and how many of the order-2, 3, 4 and 6 states are not
//     new;
//   MatchStage (match_stage.h): the match predictor with its map: its mixer
//     input and the match length.
// MixingStage (mixing_stage.h) holds the mixer and the two refinement maps;
// it turns the records of a bit into the next probability.
//
// The same aliasing rules as BitPredictor's hold in ContextStage (see its
// header): the six state pointers may name one byte. create() must succeed
// before the first record; it returns false when memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/bit_predictor.h"
#include "model/slot_table.h"
#include "toolkit/bit_history.h"

namespace zubrix::detail {

// ContextStage's record of one bit: the states of the order-1, 2, 3, 4, 6
// and word contexts for the next bit.
struct ContextStates {
    uint8_t state[6];
    uint8_t unused[2];
};

class ContextStage {
public:
    ContextStage();
    ContextStage(const ContextStage&) = delete;
    ContextStage& operator=(const ContextStage&) = delete;

    bool create(uint32_t modelSize, int64_t inputBytes = 0);

    // The records of `count` bytes, eight per byte (most significant bit
    // first) into `out`. `following` is the byte after the last, or -1 when
    // it is not known yet: it only steers a prefetch.
    void inputsFor(const uint8_t* bytes, std::size_t count, int following, ContextStates* out);

    ZUBRIX_INLINE void update(int bit, ContextStates& next);

private:
    void prefetchAhead(uint32_t byte, uint32_t following) const;

    uint32_t c0_ = 1;
    int bitCount_ = 0;
    uint32_t c4_ = 0;
    uint32_t ctx_[6] = {};
    uint8_t* order1State_;
    uint8_t* slot_[6];
    uint32_t inSlot_ = 0;

    SlotTable slots_;
    ZeroedArray<uint8_t> order1_;
};

ZUBRIX_INLINE void ContextStage::update(int bit, ContextStates& next) {
    // The six states may be the same byte: advance them one after another,
    // each reading what the one before it wrote.
    {
        uint8_t* state[6] = {order1State_,        slot_[1] + inSlot_, slot_[2] + inSlot_,
                             slot_[3] + inSlot_, slot_[4] + inSlot_, slot_[5] + inSlot_};
        for (uint8_t* s : state) *s = BitHistoryTable::next(*s, bit);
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
        inSlot_ += (bit + 1) << ((bitCount_ & 3) - 1);
    }
    order1State_ = &order1_[c0_ + ctx_[0]];

    next.state[0] = *order1State_;
    for (int k = 1; k < 6; ++k) next.state[k] = slot_[k][inSlot_];

    // The next bit's order-1 state, as BitPredictor requests it.
    if (bitCount_ == 7) {
        for (uint32_t ch = 2 * c0_ - 256; ch < 2 * c0_ - 254; ++ch) prefetch(&order1_[1 + (ch << 8)]);
    } else {
        prefetch(&order1_[2 * c0_ + ctx_[0]]);
    }
}

ZUBRIX_INLINE void ContextStage::prefetchAhead(uint32_t byte, uint32_t following) const {
    uint32_t next[6];
    predictor_detail::contextsAfter(byte, (c4_ << 8) | byte, ctx_, next);
    uint32_t nibble = 16 | (following >> 4);
    for (int k = 1; k < 6; ++k) {
        slots_.prefetch(next[k]);
        slots_.prefetch(next[k] + nibble);
    }
}

}  // namespace zubrix::detail
