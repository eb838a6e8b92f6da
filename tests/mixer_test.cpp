#include <gtest/gtest.h>

#include <initializer_list>
#include <random>

#include "toolkit/logistic_mixer.h"

namespace zubrix::detail {
namespace {

// The inputs of one mix, unused lanes 0.
struct lanes {
    lanes(std::initializer_list<int> inputs) {
        int i = 0;
        for (int x : inputs) v[i++] = x;
    }
    operator const MixerLanes&() const { return v; }
    MixerLanes v = {};
};

TEST(LogisticMixer, FreshMixerGives2047AndAFirstTrainingChangesNothing) {
    LogisticMixer mixer;
    ASSERT_TRUE(mixer.create(3));
    EXPECT_EQ(mixer.pr(), 2048);
    mixer.train(1);  // inputs still 0, last output 2048
    for (int set = 0; set < 3; ++set)
        for (int i = 0; i < LogisticMixer::kMaxInputs; ++i) ASSERT_EQ(mixer.weight(set, i), 0);
    mixer.select(2);
    EXPECT_EQ(mixer.mix(lanes({2047, -2047, 1000, 5, -1, 0, 77})), 2047);
}

// Trains one input lane of the selected set (input 2047, the other lanes 0)
// with bit 1 until the set gives 4094, where the steps become 0.
void trainLaneTo4094(LogisticMixer& mixer, int lane) {
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 100000);
        MixerLanes in = {};
        in[lane] = 2047;
        int pr = mixer.mix(in);
        mixer.train(1);
        if (pr == 4094) return;
    }
}

// err = ((bit << 12) - pr) * 7 and a rounded step (input * err + 32768) >> 16:
// +448 from pr 2047, +896 from pr 0, -895 from pr 4095 for an input of 2047.
TEST(LogisticMixer, TrainingStepIsTheRoundedProductOfInputAndError) {
    LogisticMixer mixer;
    ASSERT_TRUE(mixer.create(2));
    mixer.select(1);
    ASSERT_EQ(mixer.mix(lanes({2047})), 2047);
    mixer.train(1);
    EXPECT_EQ(mixer.weight(1, 0), 448);
    EXPECT_EQ(mixer.weight(0, 0), 0) << "only the selected set learns";

    mixer.select(0);
    trainLaneTo4094(mixer, 0);
    trainLaneTo4094(mixer, 1);
    ASSERT_EQ(mixer.mix(lanes({2047, 2047})), 4095);
    int32_t before = mixer.weight(0, 0);
    mixer.train(1);
    EXPECT_EQ(mixer.weight(0, 0), before) << "a 1 at 4095 is a step of 0";
    ASSERT_EQ(mixer.mix(lanes({2047, 2047})), 4095);
    mixer.train(0);
    EXPECT_EQ(mixer.weight(0, 0) - before, -895);

    ASSERT_EQ(mixer.mix(lanes({-2047, -2047, 2047})), 0);  // input 2 has weight 0
    mixer.train(1);
    EXPECT_EQ(mixer.weight(0, 2), 896);
}

TEST(LogisticMixer, TrainingUsesTheInputsOfTheLastMix) {
    LogisticMixer mixer;
    ASSERT_TRUE(mixer.create(1));
    mixer.mix(lanes({0, 2047}));
    mixer.train(1);  // weight 1 becomes 448, weight 0 stays 0
    EXPECT_EQ(mixer.weight(0, 0), 0);
    EXPECT_EQ(mixer.weight(0, 1), 448);
    EXPECT_EQ(mixer.mix(lanes({2047, 2047})), logistic(static_cast<int32_t>(448u * 2047u) >> 16));
}

// Two nearly parallel input patterns trained towards opposite bits grow the
// weights until a third pattern's dot product passes 2^31. Wrapping it
// modulo 2^32 makes it negative, so the mix gives 0, not 4095.
TEST(LogisticMixer, DotProductWrapsModulo2To32) {
    LogisticMixer mixer;
    ASSERT_TRUE(mixer.create(1));
    auto probeSum = [&] {
        int64_t sum = 0;
        for (int i = 0; i < LogisticMixer::kMaxInputs; ++i) sum += int64_t{mixer.weight(0, i)} * (i % 2 ? 2047 : -2047);
        return sum;
    };
    const int64_t limit = int64_t{1} << 31;
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 400000) << "the weights stopped growing";
        mixer.train(step % 2);  // the mix of the last step: bit 1 after the all-equal pattern
        if (probeSum() > limit) break;
        MixerLanes in;
        for (int i = 0; i < LogisticMixer::kMaxInputs; ++i) in[i] = step % 2 == 1 && i % 2 ? 1800 : 2047;
        mixer.mix(in);
    }
    ASSERT_LT(probeSum(), int64_t{1} << 32);
    MixerLanes probe;
    for (int i = 0; i < LogisticMixer::kMaxInputs; ++i) probe[i] = i % 2 ? 2047 : -2047;
    EXPECT_EQ(mixer.mix(probe), 0);
}

// The lane kernels must give the bits of the one-input-at-a-time form, also
// when weights sit near the 32-bit limits and their sums wrap.
TEST(LogisticMixer, LaneKernelsMatchThePlainFormIncludingWrapAround) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> input(-2047, 2047);
    std::uniform_int_distribution<int> error(-28665, 28672);
    std::uniform_int_distribution<uint32_t> anyWeight;
    for (int round = 0; round < 20000; ++round) {
        MixerLanes weights, inputs;
        int32_t plainWeights[8], plainInputs[8];
        int used = 1 + round % 8;  // lanes past `used` are 0, as for fewer inputs
        for (int i = 0; i < 8; ++i) {
            int32_t w = static_cast<int32_t>(round % 3 == 0 ? anyWeight(random) : anyWeight(random) % 400000);
            weights[i] = plainWeights[i] = w;
            inputs[i] = plainInputs[i] = i < used ? input(random) : 0;
        }
        ASSERT_EQ(mixerDot(weights, inputs), mixerDotPlain(plainWeights, plainInputs, used));
        int32_t err = error(random);
        mixerTrain(weights, inputs, err);
        mixerTrainPlain(plainWeights, plainInputs, 8, err);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(weights[i], plainWeights[i]) << "lane " << i;
    }
}

}  // namespace
}  // namespace zubrix::detail
