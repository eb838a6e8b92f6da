#include "model/mixer_stage.h"

namespace zubrix::detail {

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MixerStage::mixesFor(const uint8_t* bytes, std::size_t count, const MixerInputs* inputs,
                                              int16_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        for (int k = 7; k >= 0; --k) {
            mixer_.train((bytes[i] >> k) & 1);
            mixer_.select(inputs->set);
            const int16_t* in = inputs->input;
            *out++ = static_cast<int16_t>(mixer_.mix(MixerLanes{in[0], in[1], in[2], in[3], in[4], in[5], in[6], 0}));
            ++inputs;
        }
    }
}

}  // namespace zubrix::detail
