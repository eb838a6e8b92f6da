// ContextWalk: where the six bit-history states of the next bit lie, and how
// a bit moves them: the order-1 state in a direct table of 256 rows (one per
// last byte) by the partial byte, and one state in each of five slots of the
// slot table (orders 2, 3, 4, 6 and the word), at one shared in-slot offset.
// The one definition of that walk, for both loops that make it: the
// BitPredictor's (the coders' single-thread loops) and the ContextStage's
// (the threaded compressor).
//
// Per bit, in this order: advance(bit) gives the bit to the six states;
// moveOn() moves the walk to the next bit's states; read() gives them.
//
// Read me first: the six state pointers may name the same byte, and each
// advances it once per bit in turn. At the start of a run slots 1..5 are the
// start of the order-1 table (they only move by in-slot steps until the
// first lookup at the fourth bit), and equal context values share one slot.
// Keep that aliasing exactly: it decides the archive bytes.
#pragma once

#include <cstdint>

#include "model/slot_table.h"
#include "toolkit/bit_history.h"

namespace zubrix::detail {

struct ContextWalk {
    uint32_t order1Row = 0;  // the last byte << 8
    uint8_t* order1State = nullptr;
    uint8_t* slot[6] = {};  // slot[0] unused
    uint32_t inSlot = 0;

    // Points every state into `order1`, as at the start of a run.
    void start(uint8_t* order1) {
        order1Row = 0;
        order1State = order1;
        for (uint8_t*& s : slot) s = order1;
        inSlot = 0;
    }

    // The six states may be the same byte: advance them one after another,
    // each reading what the one before it wrote. They are written as
    // StateByte, not uint8_t: a store of a character type may change any
    // object, so after it the compiler would read every value of the loop
    // that lives in memory again; a store of an enumeration changes only
    // objects of that enumeration.
    enum class StateByte : uint8_t {};
    ZUBRIX_INLINE void advance(int bit) {
        uint8_t* state[6] = {order1State, slot[1] + inSlot, slot[2] + inSlot,
                             slot[3] + inSlot, slot[4] + inSlot, slot[5] + inSlot};
        const uint8_t* after = BitHistoryTable::after(bit);
        for (uint8_t* s : state) {
            StateByte* typed = reinterpret_cast<StateByte*>(s);
            *typed = static_cast<StateByte>(after[static_cast<uint8_t>(*typed)]);
        }
    }

    // After the `done`-th bit of a byte (1..8, most significant first), with
    // c0 the partial byte after it with its leading 1 (256..511 after the
    // eighth): at the end of the byte (done 8) and of its first nibble
    // (done 4) the five slots are looked up, `lookups` holding their
    // scrambled context values (SlotTable::scramble() of the contexts after
    // the byte, or of the contexts plus c0), looked up in order; in between,
    // the five states move alike, from byte 1 of their slots to 2 + b1, then
    // 4 + b1 + 2*b2, then 8 + b1 + 2*b2 + 4*b3.
    // `done` is a constant where the caller's loop fixes each bit's place;
    // branchFree chooses SlotTable::findScrambled() over findBranching().
    template <bool branchFree>
    ZUBRIX_INLINE void moveOn(int done, int bit, uint32_t c0, const uint32_t* lookups, SlotTable& slots,
                              uint8_t* order1) {
        if (done == 8 || done == 4) {
            for (int k = 1; k < 6; ++k)
                slot[k] = branchFree ? slots.findScrambled(lookups[k - 1]) : slots.findBranching(lookups[k - 1]);
        }
        if (done == 8) {
            order1Row = (c0 - 256) << 8;
            inSlot = 1;
            c0 = 1;
        } else if (done == 4) {
            inSlot = 1;
        } else {
            inSlot += static_cast<uint32_t>(bit + 1) << ((done & 3) - 1);
        }
        order1State = &order1[c0 + order1Row];
    }

    // The states of the next bit, order 1 first.
    ZUBRIX_INLINE void read(uint8_t* states) const {
        states[0] = static_cast<uint8_t>(*reinterpret_cast<const StateByte*>(order1State));
        for (int k = 1; k < 6; ++k) states[k] = static_cast<uint8_t>(*reinterpret_cast<const StateByte*>(slot[k] + inSlot));
    }
};

}  // namespace zubrix::detail
