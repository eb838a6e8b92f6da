#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "model/bit_predictor.h"
#include "model/context_stage.h"
#include "model/map_stage.h"
#include "model/match_stage.h"
#include "model/mixer_stage.h"
#include "test_support.h"

namespace zubrix::detail {
namespace {

// The stages run one after another over the whole input must give
// BitPredictor's probability for every bit, including the start-of-run
// aliasing of the states and matches long enough to reach every weight set.
TEST(ModelStages, GiveBitPredictorsProbabilitiesForEveryBit) {
    test::Bytes input = test::englishText(40000, 7);
    test::Bytes copy(input.begin(), input.begin() + 20000);
    input.insert(input.end(), copy.begin(), copy.end());
    std::size_t bits = 8 * input.size();

    auto contexts = std::make_unique<ContextStage>();
    auto maps = std::make_unique<MapStage>();
    auto match = std::make_unique<MatchStage>();
    auto mixer = std::make_unique<MixerStage>();
    auto refine = std::make_unique<RefineStage>();
    ASSERT_TRUE(contexts->create(1u << 20) && maps->create() && match->create(1u << 20) && mixer->create() &&
                refine->create());
    std::vector<ContextStates> states(bits);
    std::vector<MixerInputs> mixerInputs(bits);
    std::vector<MatchInputs> matchInputs(bits);
    std::vector<int16_t> mixed(bits);
    // In uneven pieces, as the pipeline's batches may end anywhere.
    for (std::size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 3 % 1000 + 1) {
        std::size_t count = std::min(piece, input.size() - at);
        int following = at + count < input.size() ? input[at + count] : -1;
        contexts->inputsFor(&input[at], count, following, &states[8 * at]);
        match->inputsFor(&input[at], count, following, &matchInputs[8 * at]);
        maps->inputsFor(&input[at], count, &states[8 * at], &matchInputs[8 * at], &mixerInputs[8 * at]);
        mixer->mixesFor(&input[at], count, &mixerInputs[8 * at], &mixed[8 * at]);
    }

    auto model = std::make_unique<BitPredictor>();
    ASSERT_TRUE(model->create(1u << 20));
    std::size_t differing = 0, first = bits;
    for (std::size_t i = 0; i < bits; ++i) {
        int bit = (input[i / 8] >> (7 - i % 8)) & 1;
        int expected = model->update(bit);
        if (refine->update(bit, mixed[i]) != expected && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "first at bit " << first;
}

}  // namespace
}  // namespace zubrix::detail
