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
    bool create() {
        for (ProbMap& map : maps_)
            if (!map.create(256)) return false;
        return true;
    }

    // The records of `count` bytes (eight per byte, most significant bit
    // first) into `out`, from the records ContextStage and MatchStage gave
    // for those bits.
    void inputsFor(const uint8_t* bytes, std::size_t count, const ContextStates* states, const MatchInputs* match,
                   MixerInputs* out);

    ZUBRIX_INLINE void update(int bit, const ContextStates& states, const MatchInputs& match, MixerInputs& next) {
        // The six maps are different tables: they train together, in lanes
        // (the last two lanes repeat the sixth and are not stored back).
        uint32_t* entry[6] = {maps_[0].selectedEntry(), maps_[1].selectedEntry(), maps_[2].selectedEntry(),
                              maps_[3].selectedEntry(), maps_[4].selectedEntry(), maps_[5].selectedEntry()};
        MapLanes trained = {*entry[0], *entry[1], *entry[2], *entry[3], *entry[4], *entry[5], *entry[5], *entry[5]};
        trainLanes(trained, bit, MapLanes{1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023});
        for (int k = 0; k < 6; ++k) *entry[k] = trained[k];

        c0_ = 2 * c0_ + static_cast<uint32_t>(bit);
        if (c0_ >= 256) {
            c1_ = c0_ - 256;
            c0_ = 1;
        }

        next.input[0] = match.input;
        const uint8_t* state = states.state;
        for (int k = 0; k < 6; ++k) next.input[k + 1] = static_cast<int16_t>(logit(maps_[k].predict(state[k])));

        // Weight set, as BitPredictor chooses it: the match length, or how
        // many of the order-2, 3, 4 and 6 states are not new (counted in a
        // loop: g++ 12.2 vectorises the plain sum of the four comparisons
        // into the sum of their masks, -1 for each 1; the stage test catches
        // that), then the top bits of the last byte.
        int base;
        if (match.length > 0) {
            base = predictor_detail::kLengthBases.base[match.length];
        } else {
            base = 0;
            for (int k = 1; k < 5; ++k) base += state[k] != 0;
        }
        next.set = static_cast<uint8_t>(base + 10 * static_cast<int>(c1_ >> 5));
    }

private:
    ProbMap maps_[6];
    uint32_t c0_ = 1;
    uint32_t c1_ = 0;
};

}  // namespace zubrix::detail
