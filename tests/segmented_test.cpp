// The segmented archive form through the public interface: its layout, the
// independence of its bytes from the thread count, damage detection that
// never lets a wrong byte out, streams of unknown length, and workers cut
// down by the memory limit. These tests start threads; they also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "progress_reports.h"
#include "test_support.h"
#include "zubrix/zubrix.h"

namespace {

using zubrix::detail::test::Bytes;
namespace fs = std::filesystem;

// Reads width bytes, the highest first: 9C 40 gives 0x9C * 256 + 0x40 = 40000. Nothing checks the
// end of bytes, so at + width must not pass it, and a width above 8 would push the first bytes out
// of v.
uint64_t bigEndian(const Bytes& bytes, std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | bytes[at + i];
    return v;
}

Bytes sample(std::size_t size, uint32_t seed = 1) {
    Bytes text = zubrix::detail::test::englishText(size / 2, seed);
    return zubrix::detail::test::concat(text, zubrix::detail::test::binaryRecords(size - text.size(), seed));
}

// The segmented flag stays at its default: a nonzero segment size is enough to get this form.
// Decompression is given 0, since the archive's header carries the size.
zubrix::Options segmentedOptions(uint64_t segmentSize, int threads) {
    zubrix::Options options;
    options.segmentSize = segmentSize;
    options.threads = threads;
    return options;
}

// EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a value.
// After a failed run the caller still gets whatever archive holds.
Bytes packed(const Bytes& data, uint64_t segmentSize, int threads = 4, int digit = 0) {
    Bytes archive;
    zubrix::Result result = zubrix::compress(data, archive, digit, segmentedOptions(segmentSize, threads));
    EXPECT_TRUE(result.ok()) << zubrix::message(result);
    return archive;
}

Bytes singleForm(const Bytes& data, int digit = 0) {
    Bytes archive;
    EXPECT_TRUE(zubrix::compress(data, archive, digit).ok());
    return archive;
}

// The frames of a segmented archive: where each starts and its coded length.
struct Frame {
    std::size_t at;
    // Length of the original bytes. It cannot be 0 in a frame, as a 0 in this place opens the
    // trailer.
    uint64_t length;
    uint64_t codedLength;
};
// Walks from frame to frame by their coded lengths. The 17 bytes skipped at first are the header:
// 3 letters, version, digit, 8 bytes of segment size and 4 of check. The walk ends at the 0 that
// opens the trailer, so it needs an undamaged archive; without that 0 it would read past the end.
std::vector<Frame> framesOf(const Bytes& archive) {
    std::vector<Frame> frames;
    for (std::size_t at = 17; bigEndian(archive, at, 8) != 0;) {
        Frame frame{at, bigEndian(archive, at, 8), bigEndian(archive, at + 8, 8)};
        frames.push_back(frame);
        // The 28 bytes before the coded ones are two lengths of 8 and 12 more, the last 8 of them
        // the segment's checksum. In the worked example below, the first frame is at 17 with 21
        // coded bytes, so the second is at 17 + 28 + 21 = 66.
        at += 28 + frame.codedLength;
    }
    return frames;
}

TEST(Segmented, LayoutIsHeaderFramesOfSingleFormArchivesAndTrailer) {
    const uint64_t segment = 40000;
    Bytes data = sample(100000);
    Bytes archive = packed(data, segment, 3, 2);

    // "kZs", version 1, the digit, the segment size.
    EXPECT_EQ(zubrix::detail::test::toHex(Bytes(archive.begin(), archive.begin() + 13)), "6B 5A 73 01 32 00 00 00 00 00 00 9C 40");
    std::vector<Frame> frames = framesOf(archive);
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        // The cap matters for the last piece: 3 * 40000 would pass the end of the data at 100000,
        // so that piece has 20000 bytes.
        Bytes piece(data.begin() + i * segment, data.begin() + std::min<std::size_t>((i + 1) * segment, data.size()));
        EXPECT_EQ(frames[i].length, piece.size());
        auto coded = archive.begin() + frames[i].at + 28;
        // The coded bytes equal those of the piece compressed alone, so a segment carries nothing
        // over from the one before it. This is what lets workers code segments side by side.
        EXPECT_EQ(Bytes(coded, coded + frames[i].codedLength), singleForm(piece, 2));
    }
    // The trailer's 32 bytes are four fields of 8: a length of 0, the number of segments, the
    // total length and the archive's checksum.
    std::size_t trailer = frames.back().at + 28 + frames.back().codedLength;
    ASSERT_EQ(archive.size(), trailer + 32);
    EXPECT_EQ(bigEndian(archive, trailer, 8), 0u);
    EXPECT_EQ(bigEndian(archive, trailer + 8, 8), 3u);
    EXPECT_EQ(bigEndian(archive, trailer + 16, 8), data.size());

    // A reader of the single form refuses it.
    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::ArchiveHeader header;
    // Both forms start with 6B 5A and part at the third byte, 73 here and 61 in the single form.
    EXPECT_EQ(zubrix::detail::readArchiveHeader(in, header).status, zubrix::detail::RunStatus::notArchive);
}

// The example of docs/format.md, byte for byte.
TEST(Segmented, WorkedExampleOfTheFormatDocument) {
    // 21 bytes in segments of 8 give 8, 8 and 5. The frames start at 17, 66 and 115, the trailer
    // at 115 + 28 + 18 = 161, and the archive ends at 193.
    Bytes archive = packed(zubrix::detail::test::ascii("Hello, hello, hello!\n"), 8, 2);
    EXPECT_EQ(zubrix::detail::test::toHex(archive),
              "6B 5A 73 01 30 00 00 00 00 00 00 00 08 BE F7 98 72 "
              "00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 15 A7 22 1B 02 FC 29 EB 40 6F C6 09 E5 "
              "6B 5A 61 30 00 00 00 08 82 27 2D 00 00 40 B3 99 93 13 7D B3 D4 "
              "00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 15 32 B2 3D AB FA E8 6F 85 F3 77 3F D7 "
              "6B 5A 61 30 00 00 00 08 81 55 09 00 00 40 42 0C 46 CE A8 BE B5 "
              "00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 12 24 85 BE A6 B3 98 AB 1D 69 7C 30 6C "
              "6B 5A 61 30 00 00 00 05 86 21 55 00 00 28 BD FE C9 68 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 15 "
              "AE C2 43 D4 17 90 F7 9D");
}

TEST(Segmented, ArchiveBytesDoNotDependOnThreadsAndRoundTrip) {
    // The sizes sit around segment boundaries: 5000 bytes fill one segment with no empty one after
    // it, 5001 need a second of one byte, and 70000 in steps of 4096 end with an 18th of 368
    // bytes.
    const struct {
        const char* name;
        std::size_t size;
        uint64_t segment;
    } cases[] = {
        {"empty", 0, 1000},
        {"one byte", 1, 1000},
        {"exactly one segment", 5000, 5000},
        {"one segment and a byte", 5001, 5000},
        {"many segments", 70000, 4096},
        {"segments of one byte", 40, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = sample(c.size, 5);
        // One worker's archive is the yardstick: the bytes must stay the same in whatever order
        // several workers get their segments done.
        Bytes reference = packed(data, c.segment, 1);
        for (int threads : {0, 2, 7}) EXPECT_EQ(packed(data, c.segment, threads), reference) << threads;
        for (int threads : {1, 3}) {
            Bytes restored;
            zubrix::Result result = zubrix::decompress(reference, restored, segmentedOptions(0, threads));
            ASSERT_TRUE(result.ok()) << zubrix::message(result);
            EXPECT_EQ(restored, data);
            EXPECT_EQ(result.bytesIn, static_cast<int64_t>(reference.size()));
            EXPECT_EQ(result.bytesOut, static_cast<int64_t>(data.size()));
        }
    }
    // The empty input: header, trailer, nothing between.
    EXPECT_EQ(packed({}, 1000).size(), 17u + 32u);
}

// What a damaged archive gives: its status, and the restored bytes, which
// must be a beginning of the original cut at a segment boundary.
TEST(Segmented, DamageIsReportedAndNoWrongByteIsWritten) {
    const uint64_t segment = 20000;
    Bytes data = sample(50000, 9);
    Bytes archive = packed(data, segment);
    std::vector<Frame> frames = framesOf(archive);
    ASSERT_EQ(frames.size(), 3u);
    std::size_t trailer = archive.size() - 32;
    auto flipped = [&](std::size_t at) {
        Bytes damaged = archive;
        damaged[at] ^= 0x10;
        return damaged;
    };
    auto without = [&](std::size_t from, std::size_t to) {
        Bytes damaged = archive;
        damaged.erase(damaged.begin() + from, damaged.begin() + to);
        return damaged;
    };
    // Exchanges the first two frames, both intact in themselves and of equal length, so their
    // contents alone look right. The status expected for it means that a frame's place is checked
    // too.
    auto swapped = [&] {
        Bytes damaged(archive.begin(), archive.begin() + frames[0].at);
        damaged.insert(damaged.end(), archive.begin() + frames[1].at, archive.begin() + frames[2].at);
        damaged.insert(damaged.end(), archive.begin() + frames[0].at, archive.begin() + frames[1].at);
        damaged.insert(damaged.end(), archive.begin() + frames[2].at, archive.end());
        return damaged;
    };
    // The flips change numbers like this: the second frame's length 20000, 0x4E20, becomes 0x4E30
    // or 20016, and the segment count 3 becomes 19. The version goes from 1 to 17 and is reported
    // as a version, not as damage.
    const struct {
        const char* name;
        Bytes archive;
        zubrix::Status status;
        // How many segments are out when the error is reported. Damage in the trailer leaves all 3
        // written although the run fails, so a caller must go by the status and not by the output.
        std::size_t segmentsRestored;
    } cases[] = {
        {"cut between segments", Bytes(archive.begin(), archive.begin() + frames[2].at), zubrix::Status::unexpectedEnd, 2},
        {"cut in the trailer", Bytes(archive.begin(), archive.end() - 1), zubrix::Status::unexpectedEnd, 3},
        {"trailer missing", Bytes(archive.begin(), archive.begin() + trailer), zubrix::Status::unexpectedEnd, 3},
        {"byte after the trailer", zubrix::detail::test::concat(archive, {0}), zubrix::Status::damagedArchive, 3},
        {"header check", flipped(14), zubrix::Status::damagedArchive, 0},
        {"version", flipped(3), zubrix::Status::unsupportedVersion, 0},
        {"second frame's length", flipped(frames[1].at + 7), zubrix::Status::damagedArchive, 1},
        {"second segment's checksum", flipped(frames[1].at + 20), zubrix::Status::damagedArchive, 1},
        {"second segment dropped", without(frames[1].at, frames[2].at), zubrix::Status::damagedArchive, 1},
        {"segments swapped", swapped(), zubrix::Status::damagedArchive, 0},
        {"segment count", flipped(trailer + 15), zubrix::Status::damagedArchive, 3},
        {"archive checksum", flipped(trailer + 31), zubrix::Status::checksumMismatch, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes restored;
        zubrix::Result result = zubrix::decompress(c.archive, restored, segmentedOptions(0, 3));
        EXPECT_EQ(result.status, c.status) << zubrix::message(result);
        EXPECT_EQ(restored, Bytes(data.begin(), data.begin() + std::min(data.size(), c.segmentsRestored * segment)));
    }
    // A flip inside coded bytes: the coder's checks or the checksum catch it,
    // and the segment's bytes never reach the output.
    for (std::size_t at = frames[1].at + 28; at < frames[2].at; at += 997) {
        Bytes restored;
        // Which check fails depends on the byte hit, so only a failure is asked for. The steps of
        // 997 sample the segment, as each try is a decompression of its own.
        EXPECT_FALSE(zubrix::decompress(flipped(at), restored, segmentedOptions(0, 2)).ok()) << at;
        // Exactly the first segment: the third is intact, yet must stay back, since the output
        // would otherwise go on past a gap.
        EXPECT_EQ(restored, Bytes(data.begin(), data.begin() + segment)) << at;
    }
}

TEST(Segmented, MessagesGiveThePosition) {
    Bytes archive = packed(sample(3000), 1000);
    Bytes restored;
    // 30 bytes hold the header's 17 and 13 of the first frame's 28, so the frame cannot be read.
    // The position told is where the input ran out.
    zubrix::Result result = zubrix::decompress(Bytes(archive.begin(), archive.begin() + 30), restored);
    EXPECT_EQ(zubrix::message(result), "Unexpected end of archive at 30");
    archive.push_back(7);
    result = zubrix::decompress(archive, restored);
    EXPECT_EQ(zubrix::message(result), "Archive damaged at " + std::to_string(archive.size() - 1));
}

TEST(Segmented, BadSegmentSizesAreRefusedBeforeAnything) {
    Bytes archive = {1, 2, 3};
    for (uint64_t size : {uint64_t{0x7FFFFFFF}, ~uint64_t{0}}) {
        zubrix::Result result = zubrix::compress(sample(10), archive, 0, segmentedOptions(size, 1));
        EXPECT_EQ(result.status, zubrix::Status::badSegmentSize);
        EXPECT_EQ(zubrix::message(result), "Bad segment size (not 1..2147483646)");
    }
    // The refusal comes before the output is touched, so its old content stays. A refusal for lack
    // of memory, in contrast, leaves the output empty.
    EXPECT_EQ(archive, (Bytes{1, 2, 3}));
}

// A stream buffer over memory that cannot seek, as a pipe.
class PipeBuffer : public std::streambuf {
public:
    // The get area points into data_, not into the parameter, which has been moved from by then.
    // So data_ must not be resized later, and a copy of the object would read the first one's
    // bytes. With no overrides here the defaults of std::streambuf apply: seeking fails, and the
    // end of the area is the end of the input.
    explicit PipeBuffer(Bytes data) : data_(std::move(data)) {
        char* p = reinterpret_cast<char*>(data_.data());
        setg(p, p, p + data_.size());
    }

private:
    Bytes data_;
};

// 30000 bytes in segments of 8192 make three full ones and one of 5424. The pipe cannot tell its
// length beforehand, while the buffer and the file can, and the archive must not show the
// difference.
TEST(Segmented, EveryFormWritesTheSameArchiveAndReadsBothForms) {
    Bytes data = sample(30000, 4);
    const zubrix::Options options = segmentedOptions(8192, 3);
    Bytes reference = packed(data, 8192);

    PipeBuffer pipe(data);
    std::istream fromPipe(&pipe);
    std::ostringstream toStream;
    ASSERT_TRUE(zubrix::compress(fromPipe, toStream, 0, options).ok());
    EXPECT_EQ(toStream.str(), std::string(reference.begin(), reference.end()));

    zubrix::detail::test::TempDir dir;
    zubrix::detail::test::writeFile(dir / "data", data);
    zubrix::Result result = zubrix::compressFile((dir / "data").c_str(), (dir / "data.zbx").c_str(), 0, options);
    ASSERT_TRUE(result.ok()) << zubrix::message(result);
    EXPECT_EQ(zubrix::detail::test::readFile(dir / "data.zbx"), reference);

    // Decompression needs no option to tell the forms apart.
    for (const Bytes& archive : {reference, singleForm(data)}) {
        zubrix::detail::test::writeFile(dir / "in.zbx", archive);
        ASSERT_TRUE(zubrix::decompressFile((dir / "in.zbx").c_str(), (dir / "out").c_str()).ok());
        EXPECT_EQ(zubrix::detail::test::readFile(dir / "out"), data);
        PipeBuffer archivePipe(archive);
        std::istream archiveStream(&archivePipe);
        std::ostringstream restored;
        ASSERT_TRUE(zubrix::decompress(archiveStream, restored).ok());
        EXPECT_EQ(restored.str(), std::string(data.begin(), data.end()));
    }
}

TEST(Segmented, MemoryLimitCutsTheWorkersDown) {
    const uint64_t segment = 16384;
    Bytes data = sample(8 * segment, 6);
    Bytes reference = packed(data, segment, 1);
    uint64_t perSegment = zubrix::segmentMemory(0, segment);
    EXPECT_EQ(perSegment, 7u * 1048576 + 2 * segment);

    zubrix::Options options = segmentedOptions(segment, 8);
    options.memoryLimit = perSegment * 5 / 2;
    Bytes archive, restored;
    zubrix::Result result = zubrix::compress(data, archive, 0, options);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.workers, 2);
    EXPECT_EQ(result.workersWanted, 8);
    EXPECT_TRUE(result.memoryLimited);
    EXPECT_EQ(archive, reference);

    result = zubrix::decompress(archive, restored, options);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.workers, 2);
    EXPECT_TRUE(result.memoryLimited);
    EXPECT_EQ(restored, data);

    // A limit below one worker refuses the run before anything is written:
    // compressing a known length needs the segment's buffers too, restoring
    // the model and one segment's restored bytes, as the coded bytes of a
    // segment that does not fit beside them are decoded as they are read.
    options.memoryLimit = zubrix::segmentMemory(0, 0);
    result = zubrix::compress(data, archive, 0, options);
    EXPECT_EQ(result.status, zubrix::Status::memoryLimit);
    EXPECT_EQ(zubrix::message(result), "digit 0 needs 8 MB a worker; the memory limit allows 7 MB");
    EXPECT_TRUE(archive.empty());
    options.memoryLimit = zubrix::segmentMemory(0, 0) + segment;
    ASSERT_TRUE(zubrix::decompress(reference, restored, options).ok());
    EXPECT_EQ(restored, data);
    options.memoryLimit -= 1;
    result = zubrix::decompress(reference, restored, options);
    EXPECT_EQ(result.status, zubrix::Status::memoryLimit);
    EXPECT_EQ(zubrix::message(result), "digit 0 needs 8 MB a worker; the memory limit allows 7 MB");
    EXPECT_TRUE(restored.empty());
    options.memoryLimit = zubrix::segmentMemory(0, 0) - 1;
    result = zubrix::decompress(reference, restored, options);
    EXPECT_EQ(result.status, zubrix::Status::memoryLimit);
    EXPECT_EQ(zubrix::message(result), "digit 0 needs 7 MB a worker; the memory limit allows 6 MB");
    EXPECT_TRUE(restored.empty());

    // Enough memory: as many workers as allowed, never more than segments.
    options.memoryLimit = perSegment * 100;
    result = zubrix::compress(data, archive, 0, options);
    EXPECT_EQ(result.workers, 8);
    EXPECT_FALSE(result.memoryLimited);
    options.threads = 0;
    result = zubrix::compress(Bytes(data.begin(), data.begin() + 2 * segment), archive, 0, options);
    EXPECT_LE(result.workers, 2);
    EXPECT_FALSE(result.memoryLimited);

    // A pipe, whose length is not known before: it turned out to be one
    // segment, so the memory limited nothing.
    PipeBuffer pipe(Bytes(data.begin(), data.begin() + 100));
    std::istream fromPipe(&pipe);
    std::ostringstream toStream;
    options.threads = 8;
    options.memoryLimit = perSegment;
    result = zubrix::compress(fromPipe, toStream, 0, options);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.workers, 1);
    EXPECT_EQ(result.workersWanted, 1);
    EXPECT_FALSE(result.memoryLimited);
}

// A stop asked for at the first report, while the workers are inside their
// segments: the run ends with stopped in both directions, and the workers,
// told at their next step, end with it (before they heard of it, the run
// waited for the oldest segment to be coded whole: seconds for large ones;
// python/tests measures the delay that Ctrl-C sees).
TEST(Segmented, AStopReachesTheWorkersInsideTheirSegments) {
    Bytes data = sample(1200000, 4);
    Bytes archive = packed(data, 400000);
    for (bool compressing : {true, false}) {
        SCOPED_TRACE(compressing);
        std::atomic<bool> stop{false};
        struct Stopper {
            std::atomic<bool>* stop;
            int reports = 0;
            static void report(void* context, int64_t, int64_t) {
                auto* self = static_cast<Stopper*>(context);
                ++self->reports;
                *self->stop = true;
            }
        } stopper{&stop};
        const zubrix::Progress progress{&Stopper::report, &stopper, &stop};
        Bytes output;
        zubrix::Result result = compressing
                                    ? zubrix::compress(data, output, 0, segmentedOptions(400000, 3), progress)
                                    : zubrix::decompress(archive, output, segmentedOptions(0, 3), progress);
        EXPECT_EQ(result.status, zubrix::Status::stopped) << zubrix::message(result);
        EXPECT_EQ(stopper.reports, 1);
    }
}

// The steps, then the end: done == total, also where the total was unknown.
// Hostile frames: a frame's coded length C is checked against the longest
// archive the encoder makes of its L bytes (docs/format.md), and the coded
// bytes of a frame are held in memory only where they fit beside the rest
// within the plan; otherwise they are decoded as they are read, and a frame
// that does not fit at all is refused before they are read.
void putBig(Bytes& bytes, std::size_t at, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) bytes[at + i] = static_cast<uint8_t>(v);
}

// The header of a segmented archive of `segment`-byte segments at digit 0,
// and frame 0 (seed 0) of `length` bytes declaring `coded` coded bytes.
Bytes hostilePrefix(uint64_t segment, uint64_t length, uint64_t coded, uint64_t checksum = 0) {
    Bytes bytes(17 + 28);
    bytes[0] = 'k', bytes[1] = 'Z', bytes[2] = 's', bytes[3] = 1, bytes[4] = '0';
    putBig(bytes, 5, segment, 8);
    putBig(bytes, 13, static_cast<uint32_t>(XXH3_64bits(bytes.data(), 13)), 4);
    putBig(bytes, 17, length, 8);
    putBig(bytes, 25, coded, 8);
    putBig(bytes, 33, checksum, 8);
    putBig(bytes, 41, static_cast<uint32_t>(XXH3_64bits_withSeed(bytes.data() + 17, 24, 0)), 4);
    return bytes;
}

// The longest archive the encoder makes of `length` bytes: 12 code bytes a
// byte (1.5 a bit), the 8-byte header and each block's.
uint64_t longestArchive(uint64_t length) {
    return 8 + 3 * (length / 65536) + (length % 65536 != 0 ? 6 : 0) + 12 * length;
}

// The frame's header, then the segment's archive header ("kZa", digit 0, L)
// and junk bytes 0x55 to the frame's end and beyond: the first block header
// of the segment (0x555555) is already bad. Counts the bytes it hands out.
class HostileInput : public std::streambuf {
public:
    HostileInput(uint64_t segment, uint64_t coded, uint64_t length) : head_(hostilePrefix(segment, segment, coded)),
                                                                       total_(length) {
        Bytes inner = {'k', 'Z', 'a', '0', 0, 0, 0, 0};
        putBig(inner, 4, segment, 4);
        head_.insert(head_.end(), inner.begin(), inner.end());
    }
    uint64_t served() const { return served_; }

protected:
    int_type underflow() override {
        if (served_ >= total_) return traits_type::eof();
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer_, total_ - served_));
        for (std::size_t i = 0; i < n; ++i) {
            uint64_t at = served_ + i;
            buffer_[i] = static_cast<char>(at < head_.size() ? head_[at] : 0x55);
        }
        served_ += n;
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    Bytes head_;
    uint64_t total_;
    uint64_t served_ = 0;
    char buffer_[4096];
};

TEST(Segmented, CodedLengthsBeyondWhatTheEncoderMakesAreDamage) {
    // Full blocks only (65,536 bytes: one block of 524,288 bits) and a short
    // last one; one byte over the longest fails at the frame.
    for (uint64_t length : {uint64_t{1}, uint64_t{1000}, uint64_t{65536}, uint64_t{65537}, uint64_t{200000}}) {
        SCOPED_TRACE(length);
        for (uint64_t coded : {longestArchive(length), longestArchive(length) + 1}) {
            Bytes archive = hostilePrefix(length, length, coded);
            archive.resize(archive.size() + coded, 0x55);
            Bytes restored;
            zubrix::Result result = zubrix::decompress(archive, restored, segmentedOptions(0, 2));
            if (coded > longestArchive(length)) {
                EXPECT_EQ(zubrix::message(result), "Archive damaged at 17");
            } else {
                EXPECT_EQ(result.status, zubrix::Status::damagedArchive) << "the inner header: no kZa";
                EXPECT_EQ(zubrix::message(result), "Archive damaged at 45");
            }
        }
    }
    // The encoder's worst case, 12 bits an item, is what the bound allows.
    EXPECT_EQ(longestArchive(65536), 8u + 3u + 3u * 524288 / 2);
}

TEST(Segmented, BlocksThatEndBeforeTheCodedLengthAreAnArchiveError) {
    Bytes data = sample(3000, 4);
    Bytes archive = packed(data, 3000, 1);
    ASSERT_EQ(framesOf(archive).size(), 1u);
    uint64_t coded = bigEndian(archive, 25, 8);
    // One byte more inside the frame, every check value made to match.
    std::size_t end = 17 + 28 + coded;
    archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(end), 0);
    putBig(archive, 25, coded + 1, 8);
    putBig(archive, 41, static_cast<uint32_t>(XXH3_64bits_withSeed(archive.data() + 17, 24, 0)), 4);
    std::size_t trailer = archive.size() - 32;
    putBig(archive, trailer + 24, XXH3_64bits(archive.data(), trailer + 24), 8);
    for (uint64_t limit : {uint64_t{0}, zubrix::segmentMemory(0, 3000) - 2000}) {
        zubrix::Options options = segmentedOptions(0, 2);
        options.memoryLimit = limit;  // the second restores it as it is read
        Bytes restored;
        zubrix::Result result = zubrix::decompress(archive, restored, options);
        EXPECT_EQ(zubrix::message(result), "Archive error: x=1000 n=0 at " + std::to_string(end)) << limit;
        EXPECT_TRUE(restored.empty());
    }
}

TEST(Segmented, AHostileFrameTakesNoMoreMemoryThanThePlan) {
    // 1 MiB segments at digit 0: a worker takes 7 + 2 MiB. A frame may
    // declare 12 MiB of coded bytes. The reader reads 64 KiB at a time.
    const uint64_t segment = 1 << 20, coded = longestArchive(segment);
    const std::string archiveError = "Archive error: x=555555 n=524288 at 56";
    const struct {
        const char* what;
        int threads;
        uint64_t memoryLimit;
        std::string message;
        uint64_t leastRead, mostRead;
    } cases[] = {
        {"more than the limit allows beside the model: decoded as read, failing at the first block", 4, 12 << 20,
         archiveError, 0, 1 << 18},
        {"room for it within the plan (4 workers' worth): read whole first", 4, 40 << 20, archiveError, coded,
         UINT64_MAX},
        {"not even the model and the restored bytes fit: refused before any coded byte", 1,
         zubrix::segmentMemory(0, 0) + segment - 1, "digit 0 needs 8 MB a worker; the memory limit allows 7 MB", 0,
         1 << 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostileInput hostile(segment, coded, 28 + 17 + coded);
        std::istream input(&hostile);
        std::ostringstream output;
        zubrix::Options options = segmentedOptions(0, c.threads);
        options.memoryLimit = c.memoryLimit;
        EXPECT_EQ(zubrix::message(zubrix::decompress(input, output, options)), c.message);
        EXPECT_GE(hostile.served(), c.leastRead);
        EXPECT_LE(hostile.served(), c.mostRead);
        EXPECT_TRUE(output.str().empty());
    }
}

// The steps, then the end: done == total, also where the total was unknown.
TEST(Segmented, ProgressGrowsInStepsOf64KiBOnTheCallingThread) {
    // 300000 bytes hold 4 full steps of 65536, 262144 in all, and then comes the final report of
    // 300000. Segments of 100000 do not line up with the steps, so steps are counted across
    // segment boundaries.
    Bytes data = sample(300000, 2);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        ProgressReports packing, unpacking;
        Bytes archive, restored;
        // The function gets the pointer back as its context and appends to plain vectors with no
        // lock, so reports must not come from two threads at once.
        const zubrix::Progress packed{&ProgressReports::record, &packing};
        const zubrix::Progress unpacked{&ProgressReports::record, &unpacking};
        ASSERT_TRUE(zubrix::compress(data, archive, 0, segmentedOptions(100000, threads), packed).ok());
        ASSERT_TRUE(zubrix::decompress(archive, restored, segmentedOptions(0, threads), unpacked).ok());
        for (const ProgressReports* reports : {&packing, &unpacking}) {
            ASSERT_GE(reports->done.size(), 2u);
            std::size_t steps = reports->done.size() - 1;
            for (std::size_t i = 0; i < steps; ++i) {
                // A step may be left out, as only growth and the multiple are asked for, but the
                // last one, 262144, must appear.
                EXPECT_EQ(reports->done[i] % 65536, 0);
                if (i > 0) {
                    EXPECT_GT(reports->done[i], reports->done[i - 1]);
                }
            }
            EXPECT_EQ(reports->done[steps - 1], 4 * 65536);
            EXPECT_EQ(reports->done.back(), 300000);
            EXPECT_EQ(reports->totals.back(), 300000);
        }
        EXPECT_EQ(packing.totals.front(), 300000);
        // The segmented header has no total, only the trailer has, so decompression begins with -1
        // for unknown. Compressing a buffer knows the total from the first report.
        EXPECT_EQ(unpacking.totals.front(), -1);
    }
}

}  // namespace
