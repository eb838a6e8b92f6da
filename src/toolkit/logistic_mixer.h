// LogisticMixer: combines up to 8 logit inputs into one 12-bit probability,
// logistic(sum(weight_i * input_i) >> 16), with M selectable weight sets of
// 16-bit fixed-point weights (65536 passes an input through). train(bit)
// moves the set that made the last mix along the gradient of the coding cost.
//
// Per bit: train(bit), select(s), mix(inputs). Inputs are the bit's
// predictions in a fixed order, unused lanes 0. Not checked: s < M, inputs
// in -2047..2047. Sums and weights wrap modulo 2^32.
#pragma once

#include <cstdint>

#include "toolkit/logistic.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

// Eight 32-bit lanes, one per input. The compiler turns arithmetic on them
// into AVX2 or SSE2 instructions, as the build or the running machine allows.
using MixerLanes = int32_t __attribute__((vector_size(32)));
using MixerULanes = uint32_t __attribute__((vector_size(32)));

// The two kernels, in lane form. Lanes left 0 in the inputs add nothing and
// never change their weight, so eight lanes give the sums of fewer inputs.
//   dot:   sum of weight * input, modulo 2^32
//   train: weight += (input * err + 32768) >> 16, modulo 2^32; |input * err|
//          <= 2047 * 28672, so the product itself never overflows
ZUBRIX_INLINE uint32_t mixerDot(const MixerLanes& weights, const MixerLanes& inputs) {
    using Half = uint32_t __attribute__((vector_size(16)));
    MixerULanes p = reinterpret_cast<const MixerULanes&>(weights) * reinterpret_cast<const MixerULanes&>(inputs);
    // Add the halves, then the quarters, then the last two lanes.
    Half s = __builtin_shufflevector(p, p, 0, 1, 2, 3) + __builtin_shufflevector(p, p, 4, 5, 6, 7);
    s += __builtin_shufflevector(s, s, 2, 3, 0, 1);
    s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
    return s[0];
}

ZUBRIX_INLINE void mixerTrain(MixerLanes& weights, const MixerLanes& inputs, int32_t err) {
    MixerLanes step = (inputs * err + 32768) >> 16;
    reinterpret_cast<MixerULanes&>(weights) += reinterpret_cast<const MixerULanes&>(step);
}

// The same kernels written one input at a time: the reference the lane form
// must match bit for bit.
uint32_t mixerDotPlain(const int32_t* weights, const int32_t* inputs, int n);
void mixerTrainPlain(int32_t* weights, const int32_t* inputs, int n, int32_t err);

class LogisticMixer {
public:
    static constexpr int kMaxInputs = 8;

    // Makes `sets` weight sets for up to kMaxInputs inputs. Weights and inputs
    // start at 0, the selected set at 0 and the last output at 2048. Returns
    // false when memory cannot be had.
    bool create(int sets);

    // Trains the set of the last mix with the inputs of the last mix.
    ZUBRIX_INLINE void train(int bit) { mixerTrain(*selected_, inputs_, ((bit << 12) - pr_) * 7); }

    ZUBRIX_INLINE void select(int set) { selected_ = &weights_[static_cast<std::size_t>(set)]; }

    ZUBRIX_INLINE int mix(const MixerLanes& inputs) {
        inputs_ = inputs;
        pr_ = logistic(static_cast<int32_t>(mixerDot(*selected_, inputs)) >> 16);
        return pr_;
    }

    int pr() const { return pr_; }
    int input(int i) const { return inputs_[i]; }
    int32_t weight(int set, int i) const { return weights_[static_cast<std::size_t>(set)][i]; }

private:
    MixerLanes inputs_ = {};
    ZeroedArray<MixerLanes> weights_;
    MixerLanes* selected_ = nullptr;  // the weight set of the last mix
    int pr_ = 2048;
};

}  // namespace zubrix::detail
