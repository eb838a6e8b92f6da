// ContextStage, MatchStage, MapStage, MixerStage and RefineStage: the model
// of BitPredictor cut in five, for a compressor that runs the parts on
// different threads. Together they give exactly BitPredictor's
// probabilities.
//
// The first three hold every part whose state depends on the coded bits
// alone, so they can run ahead of the coder over bytes it has not reached.
// For every bit they learn, each writes a record for the next bit:
//   ContextStage: the order-1 table and the slot table, with the six
//     bit-history states they advance: the six states of the next bit;
//   MatchStage (match_stage.h): the match predictor with its map: its mixer
//     input and the match length;
//   MapStage (map_stage.h): the six probability maps the states feed: six
//     mixer inputs, and the weight set.
// MixerStage (mixer_stage.h) holds the mixer, which depends on those records
// and the bits alone, and turns each bit's records into a mixed
// probability; RefineStage (mixer_stage.h) holds the two refinement maps and
// turns that into the next bit's probability.
//
// The same aliasing rules as BitPredictor's hold in ContextStage (see its
// header): the six state pointers may name one byte. create() must succeed
// before the first record; it returns false when memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/bit_predictor.h"
#include "model/context_walk.h"
#include "model/slot_table.h"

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

    // Has the first touches of the slot table's pages paid for now, slice
    // `part` of `parts`, on any thread (see ZeroedArray::populate()).
    void populate(int part, int parts) { slots_.populate(part, parts); }

private:
    // The slot lookups of one byte, which its value and the bytes before it
    // decide: five at the end of its first nibble, five at its end, each a
    // scrambled context value (SlotTable::findScrambled()).
    struct Lookups {
        uint32_t nibble[5];
        uint32_t end[5];
    };
    // The contexts after the last byte planned.
    struct Contexts {
        uint32_t c4 = 0;
        uint32_t ctx[6] = {};
    };
    // Where the walk over the tables stands (ContextWalk: the one that
    // BitPredictor makes too). inputsFor() works on a copy in locals: every
    // state it writes is a byte, which the compiler must assume may
    // overwrite any member, so members would be read again after each
    // store; locals whose address is never taken stay in registers.
    using Walk = ContextWalk;

    static ZUBRIX_INLINE void plan(Contexts& contexts, uint32_t byte, const SlotTable& slots, Lookups& lookups);
    template <int done>
    static ZUBRIX_INLINE void update(Walk& walk, uint32_t byte, const Lookups& lookups, SlotTable& slots,
                                     uint8_t* order1, ContextStates& next);

    Walk walk_;
    Contexts contexts_;
    SlotTable slots_;
    ZeroedArray<uint8_t> order1_;
};

// Moves `contexts` past `byte`, writes that byte's lookups and starts loading
// the slot groups they will probe. A byte ahead, 12 and 16 bits before the
// lookups, is enough: two and four bytes measured as fast or slower, also
// where the table lives in main memory.
ZUBRIX_INLINE void ContextStage::plan(Contexts& contexts, uint32_t byte, const SlotTable& slots, Lookups& lookups) {
    uint32_t nibble = 16 | (byte >> 4);
    for (int k = 1; k < 6; ++k) lookups.nibble[k - 1] = SlotTable::scramble(contexts.ctx[k] + nibble);
    contexts.c4 = (contexts.c4 << 8) | byte;
    predictor_detail::contextsAfter(byte, contexts.c4, contexts.ctx, contexts.ctx);
    for (int k = 1; k < 6; ++k) lookups.end[k - 1] = SlotTable::scramble(contexts.ctx[k]);
    for (uint32_t h : lookups.nibble) slots.prefetchScrambled(h);
    for (uint32_t h : lookups.end) slots.prefetchScrambled(h);
}

// One bit of `byte`, the `done`-th (1..8, most significant first): the walk
// knows the whole byte, so the bit's place in it is fixed when compiled.
template <int done>
ZUBRIX_INLINE void ContextStage::update(Walk& walk, uint32_t byte, const Lookups& lookups, SlotTable& slots,
                                        uint8_t* order1, ContextStates& next) {
    int bit = static_cast<int>(byte >> (8 - done)) & 1;
    walk.advance(bit);
    walk.moveOn<true>(done, bit, (256 | byte) >> (8 - done), done == 8 ? lookups.end : lookups.nibble, slots, order1);
    walk.read(next.state);

    // The next bit's order-1 state.
    if constexpr (done == 7) prefetch(&order1[1 + (byte << 8)]);
    if constexpr (done < 7) prefetch(&order1[((256 | byte) >> (7 - done)) + walk.order1Row]);
}

}  // namespace zubrix::detail
