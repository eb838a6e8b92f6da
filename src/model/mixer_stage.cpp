#include "model/mixer_stage.h"

#include <cstring>

namespace zubrix::detail {

bool MixerStage::create() {
    if (!weights_.allocate(80)) return false;
    walk_ = Walk{};
    return true;
}

ZUBRIX_INLINE void MixerStage::update(Walk& walk, MixerLanes* weights, int bit, const MixerInputs& record,
                                      int16_t& out) {
    // LogisticMixer's train(bit), select(set), mix(inputs). The error is
    // ((bit << 12) - pr) * 7; keeping the inputs times 7 takes the
    // multiplication by 7 off the path from one mix to the next.
    mixerTrain(weights[walk.set], walk.inputs7, (bit << 12) - walk.pr);

    // The record's seven inputs in one load, widened; the eighth lane (the
    // set and the unused byte) is cleared.
    using RecordLanes = int16_t __attribute__((vector_size(16)));
    RecordLanes raw;
    std::memcpy(&raw, &record, sizeof raw);
    MixerLanes inputs = __builtin_convertvector(raw, MixerLanes) & MixerLanes{-1, -1, -1, -1, -1, -1, -1, 0};

    walk.set = record.set;
    walk.inputs7 = inputs * 7;
    walk.pr = logisticOfDot(mixerDot(weights[walk.set], inputs));
    out = static_cast<int16_t>(walk.pr);
}

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MixerStage::mixesFor(const uint8_t* bytes, std::size_t count, const MixerInputs* inputs,
                                              int16_t* out) {
    Walk walk = walk_;
    MixerLanes* weights = weights_.data();
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 7; k >= 0; --k) update(walk, weights, (bytes[i] >> k) & 1, *inputs++, *out++);
    walk_ = walk;
}

}  // namespace zubrix::detail
