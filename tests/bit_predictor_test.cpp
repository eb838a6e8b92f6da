#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/bit_predictor.h"

namespace zubrix::detail {
namespace {

// A fresh model at N = 0, fed whole bytes most significant bit first.
class Model {
public:
    Model() : model_(std::make_unique<BitPredictor>()) { EXPECT_TRUE(model_->create(1u << 20)); }
    // pr after each of the byte's eight updates.
    std::vector<int> byte(int c) {
        std::vector<int> prs;
        for (int k = 7; k >= 0; --k) {
            model_->update((c >> k) & 1);
            prs.push_back(model_->pr());
            prSum_ += model_->pr();
            ++updates_;
        }
        return prs;
    }
    void text(const std::string& s) {
        for (char c : s) byte(static_cast<uint8_t>(c));
    }
    const BitPredictor& operator*() const { return *model_; }
    const BitPredictor* operator->() const { return model_.get(); }
    long prSum() const { return prSum_; }
    int updates() const { return updates_; }

private:
    std::unique_ptr<BitPredictor> model_;
    long prSum_ = 0;
    int updates_ = 0;
};

TEST(BitPredictor, NewModelPredictsOneHalf) {
    BitPredictor model;
    EXPECT_EQ(model.pr(), 2048);
}

// The reference runs fix every component and the order of all updates,
// including the start-of-run aliasing of the state pointers.
TEST(BitPredictor, ReferenceRunsGiveTheExactProbabilities) {
    const struct {
        std::string input;
        std::vector<int> prAfterByte;
        long sum;
    } runs[] = {
        {"abcdefghij0123456789abcdefghij0123456789",
         {2045, 1919, 1816, 1717, 1622, 1530, 1420, 1324, 1224, 1109, 1575, 1448, 1386, 1314,
          1249, 1173, 1096, 1021, 972,  899,  812,  1301, 1249, 1209, 817,  950,  1011, 1110,
          794,  844,  1137, 1111, 784,  745,  678,  979,  741,  662,  605,  482},
         620546},
        {std::string(16, '\0'),
         {2045, 1829, 1539, 1302, 1166, 1044, 937, 849, 762, 706, 670, 569, 412, 297, 241, 212},
         97666},
        {"Hello hello HELLO",
         {2045, 1927, 1836, 1573, 1646, 1649, 1530, 1328, 1302, 1212, 1214, 1295, 1335, 1294, 1259, 1111, 1163},
         272284},
    };
    for (const auto& run : runs) {
        Model model;
        std::vector<int> prAfterByte;
        for (char c : run.input) prAfterByte.push_back(model.byte(static_cast<uint8_t>(c)).back());
        EXPECT_EQ(prAfterByte, run.prAfterByte) << "input of " << run.input.size() << " bytes";
        EXPECT_EQ(model.updates(), static_cast<int>(8 * run.input.size()));
        EXPECT_EQ(model.prSum(), run.sum) << "input of " << run.input.size() << " bytes";
    }
}

// 'a' begins with the bits 0, 1, so all six state pointers name order-1
// entry 5 at the third update, which advances it six times.
TEST(BitPredictor, FirstByteOfTheReferenceRunGivesTheExactProbabilities) {
    Model model;
    EXPECT_EQ(model.byte('a'), std::vector<int>({2045, 2045, 2037, 2045, 2048, 2048, 2048, 2045}));
}

TEST(BitPredictor, ByteBoundaryShiftsTheByteIntoTheContexts) {
    Model model;
    model.text("xyz");
    EXPECT_EQ(model->partialByte(), 1u);
    EXPECT_EQ(model->bitCount(), 0);
    EXPECT_EQ(model->history(), 0x78797Au);
    EXPECT_EQ(model->context(0), uint32_t{'z'} << 8);
    EXPECT_EQ(model->context(1) >> 24, 0x57u);
    model.text("qr");
    EXPECT_EQ(model->history(), 0x797A7172u);
}

// Contexts that must depend only on the last few bytes: two inputs with the
// same tail give the same value, whatever came before.
TEST(BitPredictor, HashedContextsDependOnlyOnTheirOrder) {
    const struct {
        int k;
        std::string a, b;
    } cases[] = {
        {1, "..xy", "abxy"},
        {2, "...xyz", "abcxyz"},
        {3, "....wxyz", "abcdwxyz"},
        {4, "123456", "zz123456"},
        {4, "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", "\x01\xfe\xfd\xfc\xfb\xfa\xf9\xf8"},
    };
    for (const auto& c : cases) {
        Model a, b;
        a.text(c.a);
        b.text(c.b);
        EXPECT_EQ(a->context(c.k), b->context(c.k)) << "ctx[" << c.k << "] of " << c.a << " / " << c.b;
        EXPECT_LE(a->context(4), 0x3FFFFFFFu);
    }
    Model shorter, longer;
    shorter.text("12345");  // one byte short of six: the oldest byte still counts
    longer.text("x12345");
    EXPECT_NE(shorter->context(4), longer->context(4));
}

TEST(BitPredictor, WordContextFoldsCaseAndEndsAtANonLetter) {
    auto word = [](const std::string& text) {
        Model model;
        model.text(text);
        return model->context(5);
    };
    EXPECT_EQ(word("Hello"), word("hello"));
    EXPECT_EQ(word("HELLO"), word("hello"));
    EXPECT_NE(word("hello"), 0u);
    for (const char* end : {"hello1", "hello ", "hello,", "hello\x80", "hello\xe9", "hello[", "hello@", "hello`", "hello{"})
        EXPECT_EQ(word(end), 0u) << "word then byte " << static_cast<int>(static_cast<uint8_t>(end[5]));
    EXPECT_EQ(word("x abc"), word("abc"));
    // Letters more than ten back have been multiplied by 56^11, a multiple of 2^32.
    EXPECT_EQ(word("xabcdefghij"), word("yabcdefghij"));
    EXPECT_NE(word("abcdefghij"), word("xbcdefghij"));
}

}  // namespace
}  // namespace zubrix::detail
