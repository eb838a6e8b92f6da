// BitHistoryTable: the fixed transition table of bit-history states. A state
// is one byte that sums up the bits seen in a context; 0 is the empty
// history. next(state, bit) is the state after that bit. States are numbered
// group by group, a later group needing a longer history, which is what lets
// the slot table use a state as a slot's priority.
#pragma once

#include <cstdint>

#include "toolkit/platform.h"

namespace zubrix::detail {

struct BitHistoryTable {
    // The states after a bit, one row per bit: a loop that moves several
    // states on one bit takes the row once and indexes it by each state.
    struct Rows {
        uint8_t after[2][256];
    };
    static const Rows rows;

    static ZUBRIX_INLINE const uint8_t* after(int bit) { return rows.after[bit]; }
    static ZUBRIX_INLINE uint8_t next(uint8_t state, int bit) { return after(bit)[state]; }
};

}  // namespace zubrix::detail
