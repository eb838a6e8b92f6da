// MatchStage: the match predictor of BitPredictor with its map, run over
// bytes known ahead (see context_stage.h for how the stages fit together).
// create() must succeed before the first record; it returns false when
// memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/match_predictor.h"

namespace zubrix::detail {

// MatchStage's record of one bit: the match predictor's mixer input for the
// next bit (a logit) and the match length, 0..62.
struct MatchInputs {
    int16_t input;
    uint8_t length;
    uint8_t unused;
};

class MatchStage {
public:
    bool create(uint32_t modelSize, int64_t inputBytes = 0) { return match_.create(modelSize, inputBytes); }

    // The records of `count` bytes, eight per byte (most significant bit
    // first) into `out`; `following` as for ContextStage::inputsFor().
    void inputsFor(const uint8_t* bytes, std::size_t count, int following, MatchInputs* out);

    // See ContextStage::populate().
    void populate(int part, int parts) { match_.populate(part, parts); }

private:
    // What a bit of the match predictor moves, between byte boundaries.
    struct Walk {
        uint32_t* selected;  // the map entry the next bit trains
        MatchPredictor::Walk match;
    };

    template <int done>
    static ZUBRIX_INLINE void stepBit(MatchPredictor& match, Walk& walk, uint32_t byte, uint32_t* entries,
                                      MatchInputs& out);

    // How many bytes ahead the position entries are requested (measured:
    // 2, 4 and 8 alike where the table is in the shared cache, 8 best where
    // it is in main memory).
    static constexpr std::size_t kAhead = 8;

    MatchPredictor match_;
};

}  // namespace zubrix::detail
