// MixingStage: the part of the model that ContextStage, MapStage and MatchStage leave
// out (see context_stage.h): the mixer and the two refinement maps.
// update(bit, inputs) learns the coded bit and returns the probability of
// the next one, pr(), from the record MapStage made for the same bit. pr() is 2048 before the first update. create() must
// succeed before the first update(); it returns false when memory cannot be
// had.
#pragma once

#include <cstdint>

#include "model/map_stage.h"
#include "toolkit/interp_map.h"
#include "toolkit/logistic_mixer.h"

namespace zubrix::detail {

class MixingStage {
public:
    bool create() { return mixer_.create(80) && refine1_.create(256) && refine2_.create(16384); }

    int pr() const { return pr_; }

    ZUBRIX_INLINE int update(int bit, const MixerInputs& inputs) {
        mixer_.train(bit);
        refine1_.update(bit);
        refine2_.update(bit);

        c0_ = 2 * c0_ + static_cast<uint32_t>(bit);
        if (c0_ >= 256) {
            c1_ = c0_ - 256;
            c0_ = 1;
        }
        mixer_.select(inputs.set);
        const int16_t* in = inputs.input;
        int pr0 = mixer_.mix(MixerLanes{in[0], in[1], in[2], in[3], in[4], in[5], in[6], 0});
        int pr1 = (3 * refine1_.refine(pr0, static_cast<int>(c0_)) + pr0) >> 2;
        pr_ = (3 * refine2_.refine(pr1, static_cast<int>(c0_ ^ (c1_ << 6))) + pr1) >> 2;

        // The next bit's refinement contexts, as BitPredictor requests them.
        if (c0_ >= 128) {
            for (uint32_t ch = 2 * c0_ - 256; ch < 2 * c0_ - 254; ++ch) refine2_.prefetchContext(1 ^ (ch << 6));
            refine1_.prefetchContext(1);
        } else {
            refine1_.prefetchContexts2(2 * c0_);
            refine2_.prefetchContexts2((2 * c0_) ^ (c1_ << 6));
        }
        return pr_;
    }

private:
    int pr_ = 2048;
    uint32_t c0_ = 1;
    uint32_t c1_ = 0;
    LogisticMixer mixer_;
    InterpMap refine1_;
    InterpMap refine2_;
};

}  // namespace zubrix::detail
