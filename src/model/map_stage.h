// MapStage: the six probability maps of BitPredictor that the bit-history
// states feed, and the choice of the mixer's weight set, run over the
// records of a ContextStage and a MatchStage (see context_stage.h for how
// the stages fit together). Its records are what the mixer takes.
// create() must succeed before the first record; it returns false when
// memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/bit_predictor.h"
#include "model/context_stage.h"
#include "model/match_stage.h"
#include "toolkit/logistic.h"
#include "toolkit/prob_map.h"

namespace zubrix::detail {

// MapStage's record of one bit, all that the mixer needs for the next bit:
// its seven inputs (logits, -2047..2047: the match predictor's, then the six
// maps') and the weight set, 0..79. 16 bytes.
struct MixerInputs {
    int16_t input[7];
    uint8_t set;
    uint8_t unused;
};

class MapStage {
public:
    // The six maps are ProbMaps of 256 entries each (one per state), kept
    // side by side in one table: map k's entry for state s is entry
    // 256 k + s. Every entry starts at one half, count 0.
    bool create();

    // The records of `count` bytes (eight per byte, most significant bit
    // first) into `out`, from the records ContextStage and MatchStage gave
    // for those bits.
    void inputsFor(const uint8_t* bytes, std::size_t count, const ContextStates* states, const MatchInputs* match,
                   MixerInputs* out);

private:
    // Where the stage stands between batches; inputsFor() works on a copy in
    // locals (see ContextStage::Walk for why).
    struct Walk {
        uint32_t c0 = 1;
        uint32_t c1 = 0;
        MapLanes selected = {};  // the entry each map chose last, one map per lane
        MapLanes values = {};    // those entries' values
    };

    static ZUBRIX_INLINE void update(Walk& walk, uint32_t* table, int bit, const ContextStates& states,
                                     const MatchInputs& match, MixerInputs& next);

    Walk walk_;
    ZeroedArray<uint32_t> table_;
};

}  // namespace zubrix::detail
