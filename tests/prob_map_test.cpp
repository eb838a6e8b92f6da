#include <gtest/gtest.h>

#include <random>

#include "toolkit/interp_map.h"
#include "toolkit/prob_map.h"

namespace zubrix::detail {
namespace {

TEST(ProbMap, RatesFollowTheCountFormula) {
    const struct {
        int n, rate;
    } cases[] = {{0, 5461}, {1, 3276}, {2, 2340}, {3, 1820}, {4, 1489},  {5, 1260},  {6, 1092},
                 {7, 963},  {255, 31}, {1020, 8}, {1021, 8}, {1022, 8}, {1023, 7}};
    for (const auto& c : cases) EXPECT_EQ(rateTable.rate[c.n], c.rate) << "n = " << c.n;
}

// Seeded by copies in doubling steps: sizes that are no power of two end in
// a shorter copy.
TEST(ProbMap, StartsEveryEntryAtOneHalfWithCountZero) {
    for (int size : {1, 3, 256, 1000}) {
        ProbMap map;
        ASSERT_TRUE(map.create(size));
        ASSERT_EQ(map.size(), size);
        for (int i = 0; i < size; ++i) ASSERT_EQ(map.entry(i), 0x80000000u) << "size " << size << " entry " << i;
    }
}

// The first steps fix the shift, the rate index (count before the rise) and
// the floor of negative products.
TEST(ProbMap, FirstUpdatesGiveTheExactEntries) {
    const struct {
        const char* bits;
        uint32_t entry;
        int prediction;
    } cases[] = {{"1", 0xD5540001u, 3413}, {"0", 0x2AAC0001u, 682}, {"01", 0x7FFB7402u, 2047}};
    for (const auto& c : cases) {
        ProbMap map;
        ASSERT_TRUE(map.create(4));
        for (const char* b = c.bits; *b; ++b) map.update(*b - '0', 1023);
        EXPECT_EQ(map.entry(0), c.entry) << c.bits;
        EXPECT_EQ(map.predict(0), c.prediction) << c.bits;
    }
}

TEST(ProbMap, FirstUpdateTrainsEntryZeroWithoutAPrediction) {
    ProbMap map;
    ASSERT_TRUE(map.create(2));
    map.update(1, 1023);
    EXPECT_EQ(map.entry(0), 0xD5540001u);
    EXPECT_EQ(map.entry(1), 0x80000000u);
}

// A run of one bit value: where the prediction first reaches its end value,
// where the entry stops changing, and that it never overshoots (no carry into
// the count or borrow below 0).
TEST(ProbMap, SaturatesWithoutOvershootAtCountLimit1023) {
    const struct {
        int bit;
        int predictionFrom;  // update number from which the prediction is final
        int prediction;
        int stableFrom;  // update number from which the entry no longer changes
        uint32_t entry;
    } cases[] = {{0, 876, 0, 1865, 0x000003FFu}, {1, 573, 4094, 1215, 0xFFEDA7FFu}};
    for (const auto& c : cases) {
        ProbMap map;
        ASSERT_TRUE(map.create(1));
        for (int update = 1; update <= 3000; ++update) {
            uint32_t before = map.entry(0);
            map.update(c.bit, 1023);
            int prediction = map.predict(0);
            ASSERT_EQ(prediction == c.prediction, update >= c.predictionFrom) << "bit " << c.bit << " update " << update;
            if (update >= c.stableFrom) {
                ASSERT_EQ(map.entry(0), c.entry) << "bit " << c.bit << " update " << update;
            }
            if (update == c.stableFrom) {
                ASSERT_NE(before, c.entry) << "bit " << c.bit;
            }
        }
    }
}

// The lanes must train each entry exactly as update() does: every count
// (which checks the computed rate against the table), probabilities from 0
// to the top, both bits and both limits.
TEST(ProbMap, LaneTrainingMatchesUpdateForEveryCount) {
    std::mt19937 random(11);
    std::uniform_int_distribution<uint32_t> probability(0, (1u << 22) - 1);
    for (uint32_t count = 0; count < 1024; ++count) {
        for (int bit : {0, 1}) {
            MapLanes entries, limits;
            uint32_t expected[8];
            for (int lane = 0; lane < 8; ++lane) {
                uint32_t p22 = lane == 0 ? 0 : lane == 1 ? (1u << 22) - 1 : probability(random);
                entries[lane] = (p22 << 10) | count;
                limits[lane] = lane % 2 ? 255 : 1023;
                ProbMap map;
                ASSERT_TRUE(map.create(1));
                *map.selectedEntry() = entries[lane];
                map.update(bit, limits[lane]);
                expected[lane] = map.entry(0);
            }
            trainLanes(entries, bit, limits);
            for (int lane = 0; lane < 8; ++lane)
                ASSERT_EQ(entries[lane], expected[lane]) << "count " << count << " bit " << bit << " lane " << lane;
        }
    }
}

TEST(InterpMap, SeedsEveryContextAtTheBinCentres) {
    const int seed[24] = {2,    3,    7,    14,   27,   54,   104,  194,  368,  660,  1101, 1710,
                          2380, 2994, 3433, 3725, 3901, 3990, 4041, 4068, 4081, 4088, 4092, 4093};
    InterpMap map;
    ASSERT_TRUE(map.create(3));
    ASSERT_EQ(map.size(), 72);
    for (int i = 0; i < 72; ++i) {
        EXPECT_EQ(map.entry(i) >> 20, static_cast<uint32_t>(seed[i % 24])) << "entry " << i;
        EXPECT_EQ(map.entry(i) & 0xFFFFF, 6u) << "entry " << i;
    }
}

// Buckets lie at k * 4096 / 23 - 2048 on the logit axis while the seeds use
// 24 equal bins; w = 2048 chooses the upper bucket.
TEST(InterpMap, RefinesAFreshMapAndChoosesTheNearerBucket) {
    const struct {
        int pr, out, bucket;
    } cases[] = {{2048, 2048, 12}, {2047, 2045, 12}, {0, 2, 0}, {1, 2, 0}, {4095, 4092, 23}};
    for (int cx : {0, 5, 255}) {
        InterpMap map;
        ASSERT_TRUE(map.create(256));
        for (const auto& c : cases) {
            EXPECT_EQ(map.refine(c.pr, cx), c.out) << "pr " << c.pr << " cx " << cx;
            EXPECT_EQ(map.selected(), 24 * cx + c.bucket) << "pr " << c.pr << " cx " << cx;
        }
    }
}

TEST(InterpMap, FreshMapStaysWithin66OfTheIdentity) {
    InterpMap map;
    ASSERT_TRUE(map.create(1));
    for (int pr = 0; pr < 4096; ++pr) ASSERT_LE(std::abs(map.refine(pr, 0) - pr), 66) << "pr " << pr;
}

TEST(InterpMap, FirstUpdateTrainsContextZeroBucketZero) {
    InterpMap map;
    ASSERT_TRUE(map.create(4));
    uint32_t seed0 = map.entry(0);
    uint32_t seed12 = map.entry(3 * 24 + 12);
    map.update(1);
    EXPECT_NE(map.entry(0), seed0);
    EXPECT_EQ(map.entry(0) & 1023, 7u);
    map.refine(2048, 3);
    map.update(1);
    EXPECT_NE(map.entry(3 * 24 + 12), seed12);
}

// Count limit 255 keeps rate 31 for good, which lets a run of ones reach 4095
// (a ProbMap at limit 1023 stops at 4094) and a run of zeros reach 0.
TEST(InterpMap, SaturatesAtCountLimit255) {
    const struct {
        int pr;  // selects the bucket
        int bucket;
        int bit;
        uint32_t entry;
    } cases[] = {{0, 0, 1, 0xFFFBC4FFu}, {0, 0, 0, 0x000000FFu}, {2048, 12, 0, 0x000000FFu}, {4095, 23, 0, 0x000000FFu}};
    for (const auto& c : cases) {
        InterpMap map;
        ASSERT_TRUE(map.create(1));
        for (int i = 0; i < 4000; ++i) {
            map.refine(c.pr, 0);
            ASSERT_EQ(map.selected(), c.bucket);
            map.update(c.bit);
            ASSERT_LE(map.entry(c.bucket) & 1023, 255u);
        }
        EXPECT_EQ(map.entry(c.bucket), c.entry) << "bucket " << c.bucket << " bit " << c.bit;
    }
}

}  // namespace
}  // namespace zubrix::detail
