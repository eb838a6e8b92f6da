#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/match_predictor.h"

namespace zubrix {
namespace {

// A match predictor at N = 0 with a mixer to receive its one input per bit.
class MatchRun {
public:
    MatchRun() {
        EXPECT_TRUE(mixer_.create(1));
        EXPECT_TRUE(match_.create(1u << 20));
    }
    int bit(int b) {
        mixer_.train(b);
        return match_.step(b, mixer_);
    }
    // The match length after each bit of the byte, most significant first.
    std::vector<int> byte(int c) {
        std::vector<int> lengths;
        for (int k = 7; k >= 0; --k) lengths.push_back(bit((c >> k) & 1));
        return lengths;
    }
    const MatchPredictor& predictor() const { return match_; }

private:
    LogisticMixer mixer_;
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
}  // namespace zubrix
