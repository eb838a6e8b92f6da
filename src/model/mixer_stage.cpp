#include "model/mixer_stage.h"

#include <cstring>

namespace zubrix::detail {

namespace {

// logistic(d) for d in -2047..2047 (outside it is 0 or 4095): one load in
// place of the interpolation's two and its multiplications, on the path from
// one mix to the next. The saturated ends stay branches, as in logistic():
// they are well predicted, a clamp would lengthen that path.
struct LogisticTable {
    int16_t pr[4096];  // logistic(d) at pr[d + 2048]
};

constexpr LogisticTable makeLogisticTable() {
    LogisticTable table{};
    for (int d = -2048; d <= 2047; ++d) table.pr[d + 2048] = static_cast<int16_t>(logistic(d));
    return table;
}

constexpr LogisticTable logisticTable = makeLogisticTable();

}  // namespace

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
    int d = static_cast<int32_t>(mixerDot(weights[walk.set], inputs)) >> 16;
    if (d > 2047) {
        walk.pr = 4095;
    } else if (d < -2047) {
        walk.pr = 0;
    } else {
        walk.pr = logisticTable.pr[d + 2048];
    }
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
