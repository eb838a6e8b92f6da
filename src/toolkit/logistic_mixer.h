// LogisticMixer: combines up to 8 logit inputs into one 12-bit probability,
// logistic(sum(weight_i * input_i) >> 16), with M selectable weight sets of
// 16-bit fixed-point weights (65536 passes an input through). train(bit)
// moves the set that made the last mix along the gradient of the coding cost.
//
// Per bit: train(bit), N calls of add(x), select(s), mix(). Not checked: at
// most N adds between trainings, s < M. Sums and weights wrap modulo 2^32.
#pragma once

#include <cstdint>

#include "toolkit/logistic.h"
#include "toolkit/zeroed_array.h"

namespace zubrix {

class LogisticMixer {
public:
    static constexpr int kMaxInputs = 8;

    // Makes `sets` weight sets for up to kMaxInputs inputs. Weights start at
    // 0, the selected set at 0 and the last output at 2048. Returns false when
    // memory cannot be had.
    bool create(int sets);

    // Input slots from N up to kMaxInputs stay 0, so running every loop over
    // all kMaxInputs lanes gives the same sums as running it over N, and the
    // fixed trip count lets the compiler vectorise both loops.
    ZUBRIX_INLINE void train(int bit) {
        int32_t err = ((bit << 12) - pr_) * 7;
        int32_t* w = &weights_[static_cast<std::size_t>(selected_) * kMaxInputs];
        for (int i = 0; i < kMaxInputs; ++i) {
            // |input * err| <= 2047 * 28672, so the product fits in 32 bits.
            uint32_t step = static_cast<uint32_t>((inputs_[i] * err + 32768) >> 16);
            w[i] = static_cast<int32_t>(static_cast<uint32_t>(w[i]) + step);
        }
        count_ = 0;
    }

    ZUBRIX_INLINE void add(int x) { inputs_[count_++] = x; }

    ZUBRIX_INLINE void select(int set) { selected_ = set; }

    ZUBRIX_INLINE int mix() {
        const int32_t* w = &weights_[static_cast<std::size_t>(selected_) * kMaxInputs];
        uint32_t dot = 0;
        for (int i = 0; i < kMaxInputs; ++i)
            dot += static_cast<uint32_t>(w[i]) * static_cast<uint32_t>(inputs_[i]);
        pr_ = logistic(static_cast<int32_t>(dot) >> 16);
        return pr_;
    }

    int pr() const { return pr_; }
    int input(int i) const { return inputs_[i]; }
    int32_t weight(int set, int i) const {
        return weights_[static_cast<std::size_t>(set) * kMaxInputs + i];
    }

private:
    alignas(32) int32_t inputs_[kMaxInputs] = {};
    ZeroedArray<int32_t> weights_;
    int selected_ = 0;
    int count_ = 0;
    int pr_ = 2048;
};

}  // namespace zubrix
