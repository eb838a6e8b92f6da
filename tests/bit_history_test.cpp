/*
 * Checks the successor table behind BitHistoryTable::next, which takes a state and one bit and
 * gives the state that follows. State 0 is the empty history, and two small helpers replay bit
 * strings from a chosen state. Some tests pin single states by number; others walk or scan the
 * table for reachable states, fixed points, cycles and the symmetry between 0 and 1. The tests
 * share no data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "toolkit/bit_history.h"

namespace zubrix::detail {
namespace {

int run(int state, const std::vector<int>& bits) {
    for (int bit : bits) state = BitHistoryTable::next(static_cast<uint8_t>(state), bit);
    return state;
}

// The text may hold only '0' and '1', oldest bit first; another character would give a number that
// is not a bit.
std::vector<int> bitsOf(const char* text) {
    std::vector<int> bits;
    for (; *text; ++text) bits.push_back(*text - '0');
    return bits;
}

// Order counts as well as number: "10" goes 0, 2, 4, while "01" goes 0, 1, 5.
TEST(BitHistory, ShortHistoriesAreExact) {
    const struct {
        const char* bits;
        int state;
    } cases[] = {{"0", 1}, {"1", 2}, {"00", 3}, {"10", 4}, {"01", 5}, {"11", 6}};
    for (const auto& c : cases) EXPECT_EQ(run(0, bitsOf(c.bits)), c.state) << c.bits;
}

// The number of states possible after exactly k bits is a fingerprint of the
// whole reachable table: one wrong successor changes some count.
TEST(BitHistory, DistinctStatesPerHistoryLengthMatchTheTable) {
    // Entry k - 1 belongs to k bits. Up to k = 4 the count is 2^k, so each history has its own
    // state; at k = 5 the 32 histories share 10 states.
    const int expected[41] = {2,  4,  8,  16, 10, 12, 14, 18, 24, 32, 40, 44, 46, 50,  54,  60,  64,  66,  68,  72, 74,
                              76, 78, 80, 84, 86, 88, 90, 92, 94, 96, 100, 102, 104, 106, 108, 110, 112, 114, 116, 120};
    std::set<int> now = {0};
    std::set<int> seen = {0};
    // Running on to 60 shows that the count stays at 120 after 41 bits.
    for (int k = 1; k <= 60; ++k) {
        std::set<int> after;
        for (int s : now)
            for (int bit : {0, 1}) after.insert(BitHistoryTable::next(static_cast<uint8_t>(s), bit));
        now = after;
        seen.insert(now.begin(), now.end());
        EXPECT_EQ(static_cast<int>(now.size()), k <= 41 ? expected[k - 1] : 120) << "k = " << k;
        // 251 is state 0 plus 1 to 252 without 145 and 146, so 41 bits already reach every
        // reachable state.
        if (k == 41) {
            EXPECT_EQ(seen.size(), 251u);
        }
    }
    for (int s : {145, 146, 253, 254, 255}) EXPECT_EQ(seen.count(s), 0u) << "state " << s;
    EXPECT_EQ(seen.count(0), 1u);
    for (int s = 1; s <= 252; ++s) {
        if (s != 145 && s != 146) {
            EXPECT_EQ(seen.count(s), 1u) << "state " << s;
        }
    }
    for (int s = 253; s <= 255; ++s)
        for (int bit : {0, 1}) EXPECT_EQ(BitHistoryTable::next(static_cast<uint8_t>(s), bit), 0) << "state " << s;
}

// The two successor sets hold 125 states each and share none. Together they make up the 250
// reachable states other than 0, so each of those states tells which bit came last.
TEST(BitHistory, NoHistoryReturnsToEmptyAndTheLastBitIsKnown) {
    std::set<int> afterZero, afterOne;
    for (int s = 0; s <= 252; ++s) {
        EXPECT_NE(BitHistoryTable::next(static_cast<uint8_t>(s), 0), 0) << "state " << s;
        EXPECT_NE(BitHistoryTable::next(static_cast<uint8_t>(s), 1), 0) << "state " << s;
        if (s == 145 || s == 146) continue;
        afterZero.insert(BitHistoryTable::next(static_cast<uint8_t>(s), 0));
        afterOne.insert(BitHistoryTable::next(static_cast<uint8_t>(s), 1));
    }
    EXPECT_EQ(afterZero.size(), 125u);
    EXPECT_EQ(afterOne.size(), 125u);
    for (int s : afterZero) EXPECT_EQ(afterOne.count(s), 0u) << "state " << s;
}

TEST(BitHistory, LongRunsSaturateAndFallBackOnOneOppositeBit) {
    std::vector<int> zeros(41, 0), ones(41, 1);
    EXPECT_EQ(run(0, zeros), 249);
    EXPECT_EQ(run(0, ones), 252);
    EXPECT_EQ(run(0, std::vector<int>(40, 0)), 245);
    EXPECT_EQ(run(249, {0, 0, 0}), 249);
    EXPECT_EQ(run(252, {1, 1, 1}), 252);
    EXPECT_EQ(BitHistoryTable::next(250, 0), 250);
    EXPECT_EQ(BitHistoryTable::next(251, 1), 251);
    EXPECT_EQ(BitHistoryTable::next(252, 0), 140);
    // One opposite bit drops the saturated 249 to 135, and the zeros that follow climb through new
    // states instead of jumping back.
    int s = run(249, {1});
    EXPECT_EQ(s, 135);
    for (int expected : {144, 150, 154, 158}) EXPECT_EQ(s = run(s, {0}), expected);
    for (int s2 = 0; s2 <= 252; ++s2) {
        bool fixed0 = BitHistoryTable::next(static_cast<uint8_t>(s2), 0) == s2;
        bool fixed1 = BitHistoryTable::next(static_cast<uint8_t>(s2), 1) == s2;
        EXPECT_EQ(fixed0, s2 == 249 || s2 == 250) << "state " << s2;
        EXPECT_EQ(fixed1, s2 == 252 || s2 == 251) << "state " << s2;
    }
}

TEST(BitHistory, AlternatingBitsSettleIntoTwoStateCycles) {
    const struct {
        int first;
        std::vector<int> states;
        int a, b;
    } cases[] = {{0, {1, 5, 9, 24, 34, 47, 58, 75}, 58, 75}, {1, {2, 4, 12, 21, 37, 46, 61, 74}, 61, 74}};
    for (const auto& c : cases) {
        int s = 0;
        int bit = c.first;
        for (int expected : c.states) {
            s = BitHistoryTable::next(static_cast<uint8_t>(s), bit);
            EXPECT_EQ(s, expected);
            bit ^= 1;
        }
        // Eight toggles have brought the bit back to c.first, so even steps must land on a and odd
        // ones on b.
        for (int i = 0; i < 100; ++i) {
            s = BitHistoryTable::next(static_cast<uint8_t>(s), bit);
            bit ^= 1;
            ASSERT_EQ(s, i % 2 == 0 ? c.a : c.b);
        }
    }
}

// Groups run from the state of k zeros to that of k ones; the mirror of s is
// lo + hi - s, and exchanging 0 and 1 maps the table onto itself.
TEST(BitHistory, ExchangingZerosAndOnesMirrorsTheTable) {
    int mirror[256];
    for (int& m : mirror) m = -1;
    int lo = 0, hi = 0;
    mirror[0] = 0;
    for (int k = 1; k <= 41; ++k) {
        int nextLo = BitHistoryTable::next(static_cast<uint8_t>(lo), 0);
        int nextHi = BitHistoryTable::next(static_cast<uint8_t>(hi), 1);
        ASSERT_EQ(nextLo, hi + 1) << "groups are consecutive, k = " << k;
        lo = nextLo;
        hi = nextHi;
        // For k = 2 the group is 3 to 6, so 4 mirrors to 3 + 6 - 4 = 5.
        for (int s = lo; s <= hi; ++s) mirror[s] = lo + hi - s;
    }
    // Ending at 252 proves the groups cover 1 to 252 without a gap, so no -1 is left in mirror for
    // the states scanned below.
    ASSERT_EQ(hi, 252);
    EXPECT_EQ(mirror[1], 2);
    EXPECT_EQ(mirror[3], 6);
    EXPECT_EQ(mirror[4], 5);
    EXPECT_EQ(mirror[249], 252);
    EXPECT_EQ(mirror[250], 251);
    for (int s = 0; s <= 252; ++s)
        for (int bit : {0, 1})
            EXPECT_EQ(BitHistoryTable::next(static_cast<uint8_t>(mirror[s]), 1 - bit),
                      mirror[BitHistoryTable::next(static_cast<uint8_t>(s), bit)])
                << "state " << s << " bit " << bit;
}

}  // namespace
}  // namespace zubrix::detail
