// MixerStage and RefineStage: the part of the model that ContextStage,
// MapStage and MatchStage leave out (see context_stage.h), cut in two so
// that the mixer and the refinement maps can run on different threads.
//   MixerStage: the mixer, over MapStage's records: for every bit the
//     mixed probability of the next bit, before refinement.
//   RefineStage: the two refinement maps; update(bit, mixed) learns the
//     coded bit and returns the probability of the next one, pr(), from
//     MixerStage's record of the same bit. pr() is 2048 before the first.
// The mixer trains on its own output, not on the refined one, so neither
// part waits for the other. create() must succeed before the first record;
// it returns false when memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/map_stage.h"
#include "toolkit/interp_map.h"
#include "toolkit/logistic_mixer.h"

namespace zubrix::detail {

class MixerStage {
public:
    // The mixer's weight sets, all weights 0; the first mix is 2048.
    bool create();

    // The mixed probabilities (0..4095) after each bit of `count` bytes,
    // most significant bit first, into `out`, from MapStage's records for
    // those bits.
    void mixesFor(const uint8_t* bytes, std::size_t count, const MixerInputs* inputs, int16_t* out);

private:
    // Where the mixer stands between batches: a LogisticMixer's state.
    // mixesFor() works on a copy in locals (see ContextStage::Walk for why).
    struct Walk {
        MixerLanes inputs7 = {};  // the inputs of the last mix, times 7
        uint32_t set = 0;         // the weight set that made it
        int pr = 2048;            // the last mix
    };

    static ZUBRIX_INLINE void update(Walk& walk, MixerLanes* weights, int bit, const MixerInputs& record, int16_t& out);

    Walk walk_;
    ZeroedArray<MixerLanes> weights_;
};

class RefineStage {
public:
    bool create() { return refine1_.create(256) && refine2_.create(16384); }

    int pr() const { return pr_; }

    // `next` is the bit after this one when the caller knows it, else -1:
    // it only steers which refinement contexts are loaded early (none when
    // it is not known: the coder knows it for all but the last bit of a
    // batch).
    ZUBRIX_INLINE int update(int bit, int mixed, int next = -1) {
        refine1_.update(bit);
        refine2_.update(bit);

        c0_ = 2 * c0_ + static_cast<uint32_t>(bit);
        if (c0_ >= 256) {
            c1_ = c0_ - 256;
            c0_ = 1;
        }
        int pr1 = (3 * refine1_.refine(mixed, static_cast<int>(c0_)) + mixed) >> 2;
        pr_ = (3 * refine2_.refine(pr1, static_cast<int>(c0_ ^ (c1_ << 6))) + pr1) >> 2;

        // The next bit's refinement contexts.
        if (next >= 0) {
            uint32_t c0 = 2 * c0_ + static_cast<uint32_t>(next), c1 = c1_;
            if (c0 >= 256) {
                c1 = c0 - 256;
                c0 = 1;
            }
            refine1_.prefetchContext(c0);
            refine2_.prefetchContext(c0 ^ (c1 << 6));
        }
        return pr_;
    }

private:
    int pr_ = 2048;
    uint32_t c0_ = 1;
    uint32_t c1_ = 0;
    InterpMap refine1_;
    InterpMap refine2_;
};

}  // namespace zubrix::detail
