#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/match_predictor.h"
#include "test_support.h"

namespace zubrix::detail {
namespace {

// A match predictor at N = 0, stepped one bit at a time.
class MatchRun {
public:
    MatchRun() { EXPECT_TRUE(match_.create(1u << 20)); }
    int bit(int b) {
        match_.step(b);
        return match_.matchLength();
    }
    // The match length after each bit of the byte, most significant first.
    std::vector<int> byte(int c) {
        std::vector<int> lengths;
        for (int k = 7; k >= 0; --k) lengths.push_back(bit((c >> k) & 1));
        return lengths;
    }
    const MatchPredictor& predictor() const { return match_; }

private:
    MatchPredictor match_;
};

TEST(MatchPredictor, FirstZeroByteMatchesTheUnwrittenBufferWith62) {
    MatchRun zero;
    std::vector<int> lengths = zero.byte(0);
    EXPECT_EQ(lengths, std::vector<int>({0, 0, 0, 0, 0, 0, 0, 62}));
    EXPECT_EQ(zero.predictor().matchPointer(), 0) << "the predicted byte is the zero just stored";
    for (int n = 0; n < 100; ++n) ASSERT_EQ(zero.byte(0).back(), 62) << "the length stays at 62";

    MatchRun other;
    EXPECT_EQ(other.byte('a').back(), 0);
}

// The short hash finds the position after the first "abcd" at the fourth
// byte of the second copy; the backward comparison stops at the fifth byte
// back, where the first copy has only the zeros of the unwritten buffer.
TEST(MatchPredictor, RepeatedTextMatchesFromTheFourthByteOfTheCopy) {
    MatchRun run;
    const std::string text = "abcdefghij0123456789abcdefghij0123456789";
    for (std::size_t i = 0; i < text.size(); ++i) {
        int length = run.byte(static_cast<uint8_t>(text[i])).back();
        int expected = i < 23 ? 0 : static_cast<int>(i) - 19;
        ASSERT_EQ(length, expected) << "after byte " << i;
    }
}

// Contexts built to collide: with byte differences of -24 one back and +1 two
// back the long hash (multiplier 24) is the same, with -160 and +1 the short
// hash (multiplier 160). Only the last byte then agrees, a match of length 1.
TEST(MatchPredictor, LengthOneCountsOnlyUnderTheShortHash) {
    const struct {
        const char* name;
        std::string text;
        int length;
    } cases[] = {
        {"long hash", "KLMcaz----KLMbyz", 0},
        {"short hash", "KLMcAz----KLMb\xE1z", 1},
    };
    for (const auto& c : cases) {
        MatchRun run;
        for (std::size_t i = 0; i + 1 < c.text.size(); ++i) ASSERT_EQ(run.byte(static_cast<uint8_t>(c.text[i])).back(), 0);
        EXPECT_EQ(run.byte(static_cast<uint8_t>(c.text.back())).back(), c.length) << c.name;
    }
}

// After the ring has wrapped, a candidate 30 bytes ahead of the write
// position agrees backwards with the latest bytes for 29 bytes before the
// comparison reaches the oldest byte of the ring, where it must stop (it
// would agree for one more byte). Zeros fill the rest so that few entries of
// the position table are overwritten.
TEST(MatchPredictor, BackwardComparisonStopsAtTheOldestByteOfTheRing) {
    const std::size_t ring = (1u << 20) / 2;
    const std::size_t distance = 30;
    const test::Bytes key = test::randomBytes(64, 41);
    const uint8_t after = 0xC3;
    test::Bytes stream = test::randomBytes(100, 42);
    stream.insert(stream.end(), key.begin(), key.end());
    stream.push_back(after);  // its context is looked up again one lap later
    const std::size_t end = ring + stream.size() - distance;
    stream.resize(ring - 1000, 0);
    stream.insert(stream.end(), key.begin(), key.end());  // a more recent copy the match follows ...
    stream.push_back(0x11);                               // ... until this byte
    stream.resize(end - key.size() - 1, 0);
    stream.insert(stream.end(), key.begin(), key.end());
    stream.push_back(after);
    ASSERT_EQ(stream.size(), end);

    MatchRun run;
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) run.byte(stream[i]);
    std::vector<int> lengths = run.byte(after);
    EXPECT_EQ(lengths.front(), 0) << "the match on the recent copy ends at the first bit";
    EXPECT_EQ(lengths.back(), static_cast<int>(distance) - 1);
}

TEST(MatchPredictor, DifferenceInTheLastBitOnlyKeepsTheMatch) {
    MatchRun run;
    const std::string text = "abcdefghij0123456789abcdefghij0123456789";
    for (char c : text) run.byte(static_cast<uint8_t>(c));
    ASSERT_EQ(run.byte('a').back(), 21);
    std::vector<int> lengths = run.byte('b' ^ 1);  // 'c' follows 'b' in the history
    EXPECT_EQ(lengths, std::vector<int>({21, 21, 21, 21, 21, 21, 21, 22}));
    EXPECT_EQ(run.byte('c').back(), 23) << "predicted from the following position";
}

TEST(MatchPredictor, MismatchInTheSecondBitEndsTheMatchForTheByte) {
    MatchRun run;
    const std::string text = "abcdefghij0123456789abcdefghij0123456789";
    for (char c : text) run.byte(static_cast<uint8_t>(c));
    // 'a' is 0110 0001; 0010 0000 (a blank) differs in its second bit.
    std::vector<int> lengths = run.byte(' ');
    EXPECT_EQ(lengths, std::vector<int>({20, 0, 0, 0, 0, 0, 0, 0}));
    // The byte boundary makes a fresh look-up: " a" never occurred, so no match.
    EXPECT_EQ(run.byte('a').back(), 0);
}

}  // namespace
}  // namespace zubrix::detail
