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
    // Row s: the state after a 0, then the state after a 1. Indexed
    // unsigned, which needs no sign extension.
    static const uint8_t successors[512];

    static ZUBRIX_INLINE uint8_t next(uint8_t state, int bit) { return successors[2u * state + static_cast<uint32_t>(bit)]; }
};

}  // namespace zubrix::detail
