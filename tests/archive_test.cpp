#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coder/block_decoder.h"
#include "archive/archive.h"
#include "test_support.h"

namespace zubrix::detail {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

Bytes firstBytes(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// Inconsistent block streams after a sound header, decoded with the model's
// own probabilities (the first is 2048): the status and the values of the
// failed check, or nothing for a sound run.
TEST(Archive, DecompressionReportsTheValuesOfTheFailedCheck) {
    const struct {
        const char* name;
        uint32_t size;
        const char* blocks;
        RunStatus status;
        std::optional<uint32_t> x;  // not given where it depends on the model
        int32_t n;
        std::optional<int64_t> position;
        std::size_t restored;  // bytes written before the failure
    } cases[] = {
        {"no block at all", 1, "", RunStatus::archiveError, 0xFF7EFEFF, -65793, 8, 0},
        {"short header with state 4095", 1, "00 0F FF", RunStatus::archiveError, 0xFFF, 524288, 11, 0},
        {"empty block left at 4097", 1, "80 10 01 00 00 00", RunStatus::archiveError, 0x1001, 0, 14, 0},
        {"count 524289", 1, "80 10 00 08 00 01", RunStatus::archiveError, 0x1000, 524289, 14, 0},
        {"count 524288 accepted, not used up", 1, "80 10 00 08 00 00", RunStatus::archiveError, {}, 524280, {}, 1},
        {"empty block skipped, second bit past the end", 1, "80 10 00 00 00 00 80 20 00 00 00 01",
         RunStatus::archiveError, 0xFF7EFEFF, -65793, 20, 0},
        {"size 0 and its empty block", 0, "80 10 00 00 00 00", RunStatus::ok, 0, 0, 0, 0},
        {"size 0 without its empty block", 0, "", RunStatus::archiveError, 0x1000, 0, 8, 0},
        {"size 0 before a block that is not empty", 0, "FF FF FF", RunStatus::archiveError, 0x1000, 0, 8, 0},
        {"size 0, a byte after the empty block", 0, "80 10 00 00 00 00 00", RunStatus::archiveError, 0x1000, 0, 14,
         0},
    };
    for (const auto& c : cases) {
        Bytes archive = test::concat(test::archiveHeader('0', c.size), hex(c.blocks));
        test::Coded restored = test::decompress(archive);
        ASSERT_EQ(restored.result.status, c.status) << c.name;
        EXPECT_EQ(restored.bytes.size(), c.restored) << c.name;
        if (c.status == RunStatus::ok) {
            EXPECT_EQ(restored.consumed, 8) << c.name;
            continue;
        }
        if (c.x) {
            EXPECT_EQ(restored.result.state, *c.x) << c.name;
        }
        EXPECT_EQ(restored.result.count, c.n) << c.name;
        if (c.position) {
            EXPECT_EQ(restored.result.position, *c.position) << c.name;
        }
    }
}

struct RoundTrip {
    const char* name;
    Bytes (*make)();
    std::vector<int> digits;
};

Bytes mixedOverTwoBlocks() {
    Bytes data = test::englishText(60000, 7);
    data = test::concat(data, test::binaryRecords(40000, 8));
    data = test::concat(data, test::randomBytes(20000, 9));
    data = test::concat(data, Bytes(10000, 0));
    return test::concat(data, test::englishText(20000, 7));  // repeats the first 20,000 bytes
}

const RoundTrip roundTrips[] = {
    {"Empty", [] { return Bytes(); }, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    {"OneByte", [] { return Bytes{'A'}; }, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    {"OneZeroByte", [] { return Bytes{0}; }, {'0', '9'}},
    {"ShortText", [] { return test::ascii("Hello hello HELL"); }, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    {"Text", [] { return test::englishText(30000, 1); }, {'0', '3'}},
    {"Binary", [] { return test::binaryRecords(30000, 2); }, {'0', '3'}},
    {"Zeros", [] { return Bytes(100000, 0); }, {'0', '3'}},
    {"Random", [] { return test::randomBytes(20000, 3); }, {'0', '3'}},
    {"HighBytes", [] { return test::concat(test::randomBytes(3000, 4), Bytes(3000, 0xFF)); }, {'0', '3'}},
    {"FullBlock", [] { return test::englishText(65536, 5); }, {'0', '3'}},
    {"FullBlockAndOneByte", [] { return test::englishText(65537, 5); }, {'0'}},
    {"OverTwoBlocks", mixedOverTwoBlocks, {'0', '3'}},
};

void PrintTo(const RoundTrip& trip, std::ostream* os) { *os << trip.name; }

class ArchiveRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(ArchiveRoundTrip, RestoresEveryByte) {
    const Bytes input = GetParam().make();
    for (int digit : GetParam().digits) {
        test::Coded archive = test::compress(input, digit);
        ASSERT_EQ(archive.result.status, RunStatus::ok) << "digit " << char(digit);
        ASSERT_EQ(archive.consumed, static_cast<int64_t>(input.size()));
        EXPECT_EQ(archive.bytes[3], digit);
        test::Coded restored = test::decompress(archive.bytes);
        ASSERT_EQ(restored.result.status, RunStatus::ok) << "digit " << char(digit);
        ASSERT_TRUE(restored.bytes == input) << "digit " << char(digit);
        // The decoder uses up every block; only an empty file leaves it at 8.
        EXPECT_EQ(restored.consumed, input.empty() ? 8 : static_cast<int64_t>(archive.bytes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ArchiveRoundTrip, testing::ValuesIn(roundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& trip) { return std::string(trip.param.name); });

// The position where each block ends, found by decoding the archive.
std::vector<int64_t> blockEnds(const Bytes& archive) {
    ByteReader in(archive.data(), archive.size());
    ArchiveHeader header;
    EXPECT_EQ(readArchiveHeader(in, header).status, RunStatus::ok);
    auto decoder = std::make_unique<BlockDecoder>(in);
    EXPECT_TRUE(decoder->predictor().create(modelSizeForDigit(header.digit)));
    std::vector<int64_t> ends;
    for (int64_t bit = 1; bit <= 8 * int64_t{header.size}; ++bit) {
        decoder->decodeBit();
        if (decoder->itemsLeft() == 0) ends.push_back(in.position());
    }
    EXPECT_TRUE(decoder->checkEnd());
    return ends;
}

// 65,536 bytes are exactly one full block: a short header and no empty block
// after it; one byte more adds a long header with 8 items.
TEST(Archive, BlocksSplitAtFullBlocksOf65536Bytes) {
    Bytes full = test::englishText(65536, 5);
    Bytes archive = test::compress(full, '0').bytes;
    EXPECT_LE(archive[8], 0x0F) << "short header";
    EXPECT_EQ(blockEnds(archive), std::vector<int64_t>({static_cast<int64_t>(archive.size())}));

    full.push_back('!');
    Bytes longer = test::compress(full, '0').bytes;
    std::vector<int64_t> ends = blockEnds(longer);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_LE(longer[8], 0x0F);
    EXPECT_EQ(ends[1], static_cast<int64_t>(longer.size()));
    Bytes second(longer.begin() + ends[0], longer.end());
    ASSERT_GE(second.size(), 6u);
    EXPECT_EQ(second[0] & 0xF0, 0x80) << "long header";
    EXPECT_EQ(toHex(Bytes(second.begin() + 3, second.begin() + 6)), "00 00 08");
    EXPECT_TRUE(Bytes(archive.begin() + 8, archive.end()) == Bytes(longer.begin() + 8, longer.begin() + ends[0]))
        << "the first block does not depend on what follows it";
}

// Exactness guard: round trips cannot see a change made alike on both sides,
// so the archives of seeded inputs are pinned. The first fills the slot
// table and wraps the match buffer at N = 0. A change of these bytes is a
// change of the archive format.
TEST(Archive, ArchiveBytesOfSeededInputsStayTheSame) {
    Bytes input = test::concat(mixedOverTwoBlocks(), test::englishText(300000, 11));
    input = test::concat(input, test::randomBytes(30000, 12));
    input = test::concat(input, Bytes(input.begin() + 1000, input.begin() + 101000));  // a long repeat
    ASSERT_GT(input.size(), (1u << 20) / 2) << "wraps the N = 0 match buffer";
    const struct {
        int digit;
        std::size_t inputSize;
        std::size_t archiveSize;
        uint64_t fingerprint;
    } pinned[] = {{'0', input.size(), 130927, 5419494785754138214u}, {'4', 150000, 43536, 15993139273635714872u}};
    for (const auto& p : pinned) {
        test::Coded archive = test::compress(firstBytes(input, p.inputSize), p.digit);
        EXPECT_EQ(archive.bytes.size(), p.archiveSize) << "digit " << char(p.digit);
        EXPECT_EQ(test::fingerprint(archive.bytes), p.fingerprint) << "digit " << char(p.digit);
    }
}

// After the last byte the last block must be used up exactly and nothing may
// have been read past the end, so every cut of a sound archive fails.
TEST(Archive, EveryTruncationOfAnArchiveFails) {
    for (const Bytes& input : {test::englishText(400, 21), Bytes{0x42}, test::randomBytes(60, 22)}) {
        Bytes archive = test::compress(input, '0').bytes;
        ASSERT_TRUE(test::decompress(archive).bytes == input);
        for (std::size_t length = 0; length < archive.size(); ++length) {
            test::Coded restored = test::decompress(firstBytes(archive, length));
            RunStatus expected = length < 3   ? RunStatus::notArchive
                                 : length < 4 ? RunStatus::badMemoryOption
                                 : length < 8 ? RunStatus::badFileSize
                                              : RunStatus::archiveError;
            ASSERT_EQ(restored.result.status, expected) << "cut at " << length << " of " << archive.size();
        }
    }
}

TEST(Archive, CutsAroundABlockBoundaryFail) {
    Bytes input = test::englishText(65537, 23);
    Bytes archive = test::compress(input, '0').bytes;
    int64_t boundary = blockEnds(archive).front();
    for (int64_t length : {boundary - 1, boundary, boundary + 1, boundary + 3, boundary + 5,
                           static_cast<int64_t>(archive.size()) - 1}) {
        test::Coded restored = test::decompress(firstBytes(archive, static_cast<std::size_t>(length)));
        EXPECT_EQ(restored.result.status, RunStatus::archiveError) << "cut at " << length;
    }
    test::Coded atBoundary = test::decompress(firstBytes(archive, static_cast<std::size_t>(boundary)));
    EXPECT_EQ(atBoundary.bytes.size(), 65536u) << "the full block is restored before the error";
    EXPECT_EQ(atBoundary.result.state, 0xFF7EFEFFu);
    EXPECT_EQ(atBoundary.result.count, -65793);
    EXPECT_EQ(atBoundary.result.position, boundary);
}

TEST(Archive, DamagedLastBlockIsReported) {
    Bytes input = test::englishText(200, 24);
    Bytes archive = test::compress(input, '0').bytes;
    int missed = 0;
    for (std::size_t at = 8; at < archive.size(); ++at)
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes damaged = archive;
            damaged[at] ^= flip;
            test::Coded restored = test::decompress(damaged);
            if (restored.result.status == RunStatus::ok) ++missed;
        }
    EXPECT_EQ(missed, 0);
    Bytes last = archive;
    last.back() ^= 0x01;
    EXPECT_EQ(test::decompress(last).result.status, RunStatus::archiveError);
}

// The archive ends where its last block ends. A size field lowered onto a
// block boundary (a multiple of 65,536, 0 among them) leaves whole blocks
// behind, and bytes appended after a sound archive are left over: both are
// archive errors at the first byte left over, with the state 4096 and the
// count 0. Lowered elsewhere, the last block is not used up.
TEST(Archive, LoweredSizesAndTrailingBytesAreArchiveErrors) {
    const Bytes input = test::englishText(2 * 65536 + 1024, 25);
    const Bytes archive = test::compress(input, '0').bytes;
    std::vector<int64_t> ends = blockEnds(archive);
    ASSERT_EQ(ends.size(), 3u);
    const struct {
        const char* name;
        uint32_t size;
        const char* appended;
        std::optional<int64_t> position;  // of the first byte left over
    } cases[] = {
        {"size 0", 0, "", 8},
        {"size 65,536", 65536, "", ends[0]},
        {"size 131,072", 131072, "", ends[1]},
        {"size 131,071", 131071, "", {}},
        {"size 1", 1, "", {}},
        {"one zero byte appended", 2 * 65536 + 1024, "00", ends[2]},
        {"an empty block appended", 2 * 65536 + 1024, "80 10 00 00 00 00", ends[2]},
    };
    for (const auto& c : cases) {
        Bytes damaged = test::concat(archive, hex(c.appended));
        Bytes size = test::archiveHeader('0', c.size);
        std::copy(size.begin() + 4, size.end(), damaged.begin() + 4);
        test::Coded restored = test::decompress(damaged);
        ASSERT_EQ(restored.result.status, RunStatus::archiveError) << c.name;
        if (!c.position) continue;
        EXPECT_EQ(restored.result.state, 0x1000u) << c.name;
        EXPECT_EQ(restored.result.count, 0) << c.name;
        EXPECT_EQ(restored.result.position, *c.position) << c.name;
    }
    // Bytes that begin a signature but complete none.
    for (const char* start : {"6B", "6B 5A", "6B 5A 78"}) {
        test::Coded restored = test::decompress(test::concat(archive, hex(start)));
        EXPECT_EQ(restored.result.status, RunStatus::archiveError) << start;
        EXPECT_EQ(restored.result.position, static_cast<int64_t>(archive.size())) << start;
    }
    test::Coded twice = test::decompress(test::concat(archive, archive));
    EXPECT_EQ(twice.result.status, RunStatus::ok);
    EXPECT_EQ(twice.bytes, test::concat(input, input));
}

// The header gives the bytes actually coded, whatever was measured before.
TEST(Archive, SizeThatChangedWhileCompressingIsCorrectedInTheHeader) {
    Bytes input = test::englishText(70000, 26);
    Bytes expected = test::compress(input, '2').bytes;
    for (int64_t measured : {int64_t{0}, int64_t{69999}, int64_t{70001}, int64_t{1} << 30}) {
        test::Coded archive = test::compress(input, '2', measured);
        ASSERT_EQ(archive.result.status, RunStatus::ok) << "measured " << measured;
        EXPECT_TRUE(archive.bytes == expected) << "measured " << measured;
    }
}

// A stream opened for writing only fails every read: that is not the end.
class WriteOnlyFile {
public:
    WriteOnlyFile() : path_(dir_ / "write-only") { file_ = std::fopen(path_.c_str(), "wb"); }
    ~WriteOnlyFile() {
        if (file_) std::fclose(file_);
    }
    std::FILE* file() { return file_; }

private:
    test::TempDir dir_;
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

TEST(Archive, ReadErrorIsToldFromTheEndOfInput) {
    {
        WriteOnlyFile input;
        ASSERT_NE(input.file(), nullptr);
        ByteReader in(input.file());
        Bytes archive;
        ByteWriter out(archive);
        EXPECT_EQ(compressStream(in, out, '0', 0).status, RunStatus::readFailed);
        EXPECT_TRUE(in.failed());
        EXPECT_EQ(in.error(), EBADF);
    }
    {
        WriteOnlyFile input;
        ByteReader in(input.file());
        ArchiveHeader header;
        EXPECT_EQ(readArchiveHeader(in, header).status, RunStatus::readFailed) << "not \"Not a zubrix file\"";
    }
    {
        WriteOnlyFile input;
        ByteReader in(input.file());
        Bytes output;
        ByteWriter out(output);
        ArchiveHeader header;
        header.size = 10;
        EXPECT_EQ(decompressStream(in, out, header).status, RunStatus::readFailed);
    }
}

// An output that cannot seek (a pipe) cannot take the corrected size once
// the header has left the buffer: the run must fail, not report success.
TEST(Archive, ChangedSizeThroughAPipeCannotBeFixed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* pipeOut = fdopen(fds[1], "wb");
    ASSERT_NE(pipeOut, nullptr);
    Bytes received;
    std::thread reader([&] {
        uint8_t buffer[4096];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + got);
        close(fds[0]);
    });
    Bytes input = test::randomBytes(200000, 27);
    RunResult result;
    {
        ByteReader in(input.data(), input.size());
        ByteWriter out(pipeOut);
        result = compressStream(in, out, '0', 123);
    }
    std::fclose(pipeOut);
    reader.join();
    EXPECT_EQ(result.status, RunStatus::sizeUnfixable);
    ASSERT_GE(received.size(), 8u);
    EXPECT_EQ(toHex(firstBytes(received, 8)), "6B 5A 61 30 00 00 00 7B") << "the header had left before the end";
}

}  // namespace
}  // namespace zubrix::detail
