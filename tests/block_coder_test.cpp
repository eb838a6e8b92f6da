#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coder/block_decoder.h"
#include "coder/block_encoder.h"
#include "test_support.h"

namespace zubrix::detail {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

struct Item {
    int bit;
    int pr;  // the model's probability for the bit, 0..4095
};

// The adjusted probability p' is pr + 1 below 2048 and pr from there on; the
// worked blocks name items by p', so p' = 2048 is given as pr 2047.
Item itemWithAdjusted(int bit, int adjusted) { return {bit, adjusted <= 2048 ? adjusted - 1 : adjusted}; }

Bytes encodeItems(const std::vector<Item>& items) {
    Bytes bytes;
    {
        ByteWriter out(bytes);
        auto encoder = std::make_unique<BlockEncoder>(out);
        EXPECT_TRUE(encoder->create());
        for (const Item& item : items) encoder->encodeItem(item.bit, item.pr);
        encoder->flush();
        out.flush();
    }
    return bytes;
}

// A decoder standing after an archive header of uncompressed size 0, so that
// positions count from the start of the archive as the error report does.
class Decoding {
public:
    explicit Decoding(const Bytes& blocks) : archive_(test::concat(test::archiveHeader('0', 0), blocks)) {
        in_ = std::make_unique<ByteReader>(archive_.data(), archive_.size());
        ArchiveHeader header;
        EXPECT_EQ(readArchiveHeader(*in_, header).status, RunStatus::ok);
        decoder_ = std::make_unique<BlockDecoder>(*in_);
    }
    BlockDecoder& decoder() { return *decoder_; }
    const ByteReader& in() const { return *in_; }

private:
    Bytes archive_;
    std::unique_ptr<ByteReader> in_;
    std::unique_ptr<BlockDecoder> decoder_;
};

TEST(BlockCoder, WorkedBlocksEncodeExactlyAndDecodeBack) {
    const struct {
        std::vector<std::pair<int, int>> items;  // (bit, p') in coding order
        const char* block;
    } cases[] = {
        {{}, "80 10 00 00 00 00"},
        {{{1, 2048}}, "80 20 00 00 00 01"},
        {{{0, 2048}}, "80 20 01 00 00 01"},
        {{{1, 1}}, "81 00 00 00 00 01 00"},
        {{{0, 4095}}, "81 0F FF 00 00 01 00"},
        {{{1, 4095}}, "80 10 01 00 00 01"},
        {{{0, 1}}, "80 10 02 00 00 01"},
        {{{1, 2048}, {0, 2048}, {1, 1}}, "84 00 02 00 00 03 00"},
        {{{0, 4095}, {0, 4095}, {0, 4095}}, "81 FF FF 00 00 03 FF 0F FF 00"},
    };
    for (const auto& c : cases) {
        std::vector<Item> items;
        for (auto [bit, adjusted] : c.items) items.push_back(itemWithAdjusted(bit, adjusted));
        Bytes block = encodeItems(items);
        EXPECT_EQ(toHex(block), c.block);

        Decoding decoding(hex(c.block));
        for (const Item& item : items) EXPECT_EQ(decoding.decoder().decodeItem(item.pr), item.bit) << c.block;
        EXPECT_FALSE(decoding.decoder().failed()) << c.block;
        EXPECT_EQ(decoding.decoder().state(), 4096u) << c.block;
        // No call, no header read: an empty block stays unread.
        EXPECT_EQ(decoding.in().position(), static_cast<int64_t>(items.empty() ? 8 : 8 + block.size())) << c.block;
        EXPECT_TRUE(decoding.decoder().checkEnd()) << c.block;
    }
}

TEST(BlockCoder, AdjustsProbabilitiesBelowOneHalfUpByOne) {
    const struct {
        Item item;
        const char* block;
    } cases[] = {
        {{1, 2047}, "80 20 00 00 00 01"},  // p' 2048
        {{1, 2048}, "80 20 00 00 00 01"},  // p' 2048
        {{1, 0}, "81 00 00 00 00 01 00"},  // p' 1
        {{1, 4095}, "80 10 01 00 00 01"},  // p' 4095
        {{0, 0}, "80 10 02 00 00 01"},     // p' 1
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(encodeItems({c.item})), c.block) << "pr " << c.item.pr;
}

// Bytes after the archive header, the pr given for each call, and what the
// decoder shows after the last call: its state, items left and position, or
// the values of its failed check.
TEST(BlockCoder, DecoderChecksBlockHeadersAndReadsPastTheEnd) {
    const struct {
        const char* name;
        const char* blocks;
        std::vector<int> prs;
        std::vector<int> bits;
        bool fails;
        uint32_t x;
        int32_t n;
        int64_t position;
    } cases[] = {
        {"one item with pr 0", "81 00 00 00 00 01 00", {0}, {1}, false, 4096, 0, 15},
        {"header wholly past the end", "", {2048}, {0}, true, 0xFF7EFEFF, -65793, 8},
        {"short header with state 4095", "00 0F FF", {2048}, {0}, true, 0xFFF, 524288, 11},
        {"empty block left at 4097", "80 10 01 00 00 00", {2048}, {0}, true, 0x1001, 0, 14},
        {"count 524289", "80 10 00 08 00 01", {2048}, {0}, true, 0x1000, 524289, 14},
        {"count 524288 accepted", "80 10 00 08 00 00", {2048}, {1}, false, 524287, 524287, 14},
        {"empty block skipped in the same call", "80 10 00 00 00 00 80 20 00 00 00 01", {2048}, {1}, false, 4096, 0,
         20},
        {"last code byte missing", "81 00 00 00 00 01", {0, 2048}, {1, 0}, true, 0xFFEFF, 0, 14},
        {"header cut after one byte passes", "10", {2048}, {0}, false, 0x7FF7F, 524287, 9},
    };
    for (const auto& c : cases) {
        Decoding decoding(hex(c.blocks));
        BlockDecoder& decoder = decoding.decoder();
        std::vector<int> bits;
        for (int pr : c.prs) bits.push_back(decoder.decodeItem(pr));
        EXPECT_EQ(bits, c.bits) << c.name;
        ASSERT_EQ(decoder.failed(), c.fails) << c.name;
        if (c.fails) {
            EXPECT_EQ(decoder.errorState(), c.x) << c.name;
            EXPECT_EQ(decoder.errorCount(), c.n) << c.name;
            EXPECT_EQ(decoder.errorPosition(), c.position) << c.name;
        } else {
            EXPECT_EQ(decoder.state(), c.x) << c.name;
            EXPECT_EQ(decoder.itemsLeft(), c.n) << c.name;
            EXPECT_EQ(decoding.in().position(), c.position) << c.name;
        }
    }
}

// The block ends where decoding says so: a block that is not used up, one
// that is left in another state, or one read past the end fails at the end.
TEST(BlockCoder, CheckEndRequiresTheLastBlockUsedUpWithinTheArchive) {
    const struct {
        const char* name;
        const char* blocks;
        std::vector<int> prs;
        bool sound;
        uint32_t x;
        int32_t n;
        int64_t position;
    } cases[] = {
        {"used up", "80 20 00 00 00 01", {2048}, true, 0, 0, 0},
        {"trailing bytes are never read", "80 20 00 00 00 01 55 AA", {2048}, true, 0, 0, 0},
        {"items left", "80 20 00 00 00 02", {2048}, false, 0x1000, 1, 14},
        {"last code byte missing", "81 00 00 00 00 01", {0}, false, 0xFFEFF, 0, 14},
        {"damaged state", "80 20 02 00 00 01", {2048}, false, 0x1001, 0, 14},
        // The first item reads past the end (3856 becomes 987135), and the
        // second decodes that back to 4096: only the read past the end shows.
        {"read past the end, yet back at 4096", "80 1E 20 00 00 02", {2048, 4079}, false, 0x1000, 0, 14},
    };
    for (const auto& c : cases) {
        Decoding decoding(hex(c.blocks));
        for (int pr : c.prs) decoding.decoder().decodeItem(pr);
        ASSERT_EQ(decoding.decoder().checkEnd(), c.sound) << c.name;
        if (c.sound) continue;
        EXPECT_EQ(decoding.decoder().errorState(), c.x) << c.name;
        EXPECT_EQ(decoding.decoder().errorCount(), c.n) << c.name;
        EXPECT_EQ(decoding.decoder().errorPosition(), c.position) << c.name;
    }
}

// 524,288 items fill one block with a short header, written only when the
// next item arrives; that item then makes a block of its own.
TEST(BlockCoder, FullBlockGetsAShortHeaderAndTheNextItemANewBlock) {
    const int full = BlockEncoder::kBlockItems;
    Bytes bytes;
    int64_t writtenWhenFull = -1;
    {
        ByteWriter out(bytes);
        auto encoder = std::make_unique<BlockEncoder>(out);
        ASSERT_TRUE(encoder->create());
        for (int i = 0; i < full; ++i) encoder->encodeItem(i & 1, 1000 + (i % 2000));
        writtenWhenFull = out.position();
        encoder->encodeItem(1, 2048);
        encoder->flush();
        out.flush();
    }
    EXPECT_EQ(writtenWhenFull, 0);
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_LE(bytes[0], 0x0F) << "short header";
    EXPECT_EQ(toHex(Bytes(bytes.end() - 6, bytes.end())), "80 20 00 00 00 01") << "a block of one item";

    Decoding decoding(bytes);
    for (int i = 0; i < full; ++i) ASSERT_EQ(decoding.decoder().decodeItem(1000 + (i % 2000)), i & 1) << "item " << i;
    EXPECT_EQ(decoding.decoder().itemsLeft(), 0);
    EXPECT_EQ(decoding.in().position(), static_cast<int64_t>(8 + bytes.size() - 6));
    EXPECT_EQ(decoding.decoder().decodeItem(2048), 1);
    EXPECT_TRUE(decoding.decoder().checkEnd());
}

// Every item coded against a strong wrong prediction costs 12 bits, so a full
// block needs far more than 131,072 code bytes; the output area must hold them.
TEST(BlockCoder, FullBlockOfWrongPredictionsOverflowsNothing) {
    const int full = BlockEncoder::kBlockItems;
    for (Item wrong : {Item{0, 4095}, Item{1, 0}}) {
        Bytes block = encodeItems(std::vector<Item>(full, wrong));
        EXPECT_EQ(block.size(), 3u + 3u * full / 2) << "bit " << wrong.bit;
        EXPECT_LE(block[0], 0x0F);

        Decoding decoding(block);
        for (int i = 0; i < full; ++i) ASSERT_EQ(decoding.decoder().decodeItem(wrong.pr), wrong.bit) << "item " << i;
        EXPECT_TRUE(decoding.decoder().checkEnd()) << "bit " << wrong.bit;
        EXPECT_EQ(decoding.in().position(), static_cast<int64_t>(8 + block.size()));
    }
}

// The encoder codes by tables (reciprocals, and the state bound above which
// a byte moves out first); a plain coder written from the definition, with
// divisions and the step itself as the renormalization test, must give the
// same bytes for random items of every probability, extremes included.
Bytes encodeByDefinition(const std::vector<Item>& items) {
    Bytes code;  // built backwards
    uint64_t x = 4096;
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        uint64_t p = static_cast<uint64_t>(item->pr < 2048 ? item->pr + 1 : item->pr);
        auto step = [&](uint64_t s) { return item->bit ? 4096 * s / p : (4096 * (s + 1) - 1) / (4096 - p); };
        while (step(x) > 0xFFFFF) {
            code.push_back(static_cast<uint8_t>(x));
            x >>= 8;
        }
        x = step(x);
    }
    if (items.size() != static_cast<std::size_t>(BlockEncoder::kBlockItems)) {
        code.push_back(static_cast<uint8_t>(items.size()));
        code.push_back(static_cast<uint8_t>(items.size() >> 8));
        code.push_back(static_cast<uint8_t>(items.size() >> 16));
        x |= 0x800000;
    }
    for (int shift : {0, 8, 16}) code.push_back(static_cast<uint8_t>(x >> shift));
    return Bytes(code.rbegin(), code.rend());
}

TEST(BlockCoder, TablesCodeExactlyAsTheDefinition) {
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        std::vector<Item> items(1 + random() % 3000);
        for (Item& item : items) {
            int pr = round % 4 == 0 ? static_cast<int>(random() % 4096) : (random() % 2 ? random() % 8 : 4095 - random() % 8);
            item = {static_cast<int>(random() % 2), pr};
        }
        ASSERT_EQ(toHex(encodeItems(items)), toHex(encodeByDefinition(items))) << "round " << round;
    }
}

// The byte loop carries the probability in a register from bit to bit; bit
// by bit through encodeBit the predictor is asked each time. Both must store
// the same items.
TEST(BlockCoder, ByteLoopStoresTheItemsOfBitByBitCoding) {
    const std::string text = "The byte loop and the bit loop must agree, bit for bit. 0123456789";
    auto encodeWith = [&](bool byBits) {
        Bytes bytes;
        {
            ByteWriter out(bytes);
            auto encoder = std::make_unique<BlockEncoder>(out);
            EXPECT_TRUE(encoder->create());
            EXPECT_TRUE(encoder->predictor().create(1u << 20));
            for (unsigned char c : text) {
                if (byBits)
                    for (int k = 7; k >= 0; --k) encoder->encodeBit((c >> k) & 1);
                else
                    encoder->encodeBytes(&c, 1);
            }
            encoder->flush();
            out.flush();
        }
        return bytes;
    };
    EXPECT_EQ(toHex(encodeWith(true)), toHex(encodeWith(false)));
}

}  // namespace
}  // namespace zubrix::detail
