/*
 * Sets up the mixer's state and gives scalar forms of its two kernels.
 */
#include "toolkit/logistic_mixer.h"

namespace zubrix::detail {

bool LogisticMixer::create(int sets) {
    if (!weights_.allocate(static_cast<std::size_t>(sets))) return false;
    // train() may run before the first select(), so it needs a valid set; the zero inputs leave
    // its weights unchanged.
    selected_ = weights_.data();
    inputs_ = MixerLanes{};
    pr_ = 2048;
    return true;
}

uint32_t mixerDotPlain(const int32_t* weights, const int32_t* inputs, int n) {
    uint32_t dot = 0;
    for (int i = 0; i < n; ++i) dot += static_cast<uint32_t>(weights[i]) * static_cast<uint32_t>(inputs[i]);
    return dot;
}

void mixerTrainPlain(int32_t* weights, const int32_t* inputs, int n, int32_t err) {
    for (int i = 0; i < n; ++i) {
        // Adding 32768 rounds to nearest: input 100 with err 14336 is 21.875 and steps by 22.
        uint32_t step = static_cast<uint32_t>((inputs[i] * err + 32768) >> 16);
        weights[i] = static_cast<int32_t>(static_cast<uint32_t>(weights[i]) + step);
    }
}

}  // namespace zubrix::detail
