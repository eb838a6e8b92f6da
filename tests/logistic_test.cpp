/*
 * Pins the integer logistic curve and its inverse to exact values, then sweeps the whole range to
 * tie the two functions to each other.
 */
#include <gtest/gtest.h>

#include "toolkit/logistic.h"

namespace zubrix::detail {
namespace {

TEST(Logistic, KnotsAreTheFixedTable) {
    // Knots lie 128 apart, so knot 16 belongs to d = 0 and knot 17, 2549, to d = 128.
    const int32_t expected[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                  310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                  3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
    for (int k = 0; k < 33; ++k) EXPECT_EQ(logisticKnots[k], expected[k]) << "knot " << k;
}

// Clamps at +-2047, the middle knot 2047 and the interpolation of negative
// values with the low 7 bits of their two's-complement form.
TEST(Logistic, GivesTheTellingValues) {
    // For d = 1, 2047 + 502 / 128 is about 2050.9 and must round to 2051.
    const struct {
        int d, p;
    } cases[] = {{-2048, 0},    {-100000, 0}, {-2047, 1}, {-1024, 73}, {-1, 2043},  {0, 2047},
                 {1, 2051},     {127, 2545},  {128, 2549}, {2047, 4094}, {2048, 4095}, {1 << 30, 4095}};
    for (const auto& c : cases) EXPECT_EQ(logistic(c.d), c.p) << "logistic(" << c.d << ")";
}

TEST(Logit, GivesTheTellingValues) {
    // logistic(0) is 2047 and logistic(1) is 2051, so 2048 needs d = 1.
    const struct {
        int p, d;
    } cases[] = {{0, -2047}, {1, -2047}, {2, -1984}, {3, -1856}, {2043, -1}, {2044, 0},
                 {2047, 0},  {2048, 1},  {2052, 2},  {4093, 1856}, {4094, 1984}, {4095, 2047}};
    for (const auto& c : cases) EXPECT_EQ(logit(c.p), c.d) << "logit(" << c.p << ")";
}

TEST(Logit, IsTheLeastInverseOfLogisticOverTheWholeRange) {
    // Leaves out 4095, since logit ends at 2047, where logistic reaches only 4094.
    for (int p = 0; p < 4095; ++p) ASSERT_GE(logistic(logit(p)), p) << "p = " << p;
    for (int p = 1; p < 4096; ++p) ASSERT_GE(logit(p), logit(p - 1)) << "p = " << p;
    for (int x = -2047; x <= 2047; ++x) {
        // With the order checked above, this rules out any smaller d that also reaches p.
        ASSERT_LE(logit(logistic(x)), x) << "x = " << x;
        ASSERT_GE(logistic(x), logistic(x - 1)) << "x = " << x;
    }
}

}  // namespace
}  // namespace zubrix::detail
