// Random access into the segmented form (zubrix::Reader, the C reader):
// ranges at segment edges, empty and past the end, across archives one
// after another, damage before and after the range, a cut archive, the
// single form; the frame walk's reads, the cache, threads. These tests
// start threads; they also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zubrix/zubrix.h"
#include "zubrix/zubrix_c.h"

namespace {

using zubrix::detail::test::Bytes;
namespace test = zubrix::detail::test;

// Reads an unsigned number of up to 8 bytes, most significant byte first: the bytes 01 02 with
// width 2 give 258. The caller keeps at + width within the archive.
uint64_t bigEndian(const Bytes& bytes, std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | bytes[at + i];
    return v;
}

// Test data of exactly the given size, half text and half binary records. The second half is sized
// by what the text really took, so the total holds even if the text is not size / 2 bytes long.
Bytes sample(std::size_t size, uint32_t seed = 1) {
    Bytes text = test::englishText(size / 2, seed);
    return test::concat(text, test::binaryRecords(size - text.size(), seed));
}

// Compresses into the segmented form. Empty data is allowed and gives an archive that adds no
// segments to a reader's index.
Bytes packed(const Bytes& data, uint64_t segmentSize, int digit = 0) {
    zubrix::Options options;
    options.segmentSize = segmentSize;
    Bytes archive;
    zubrix::Result result = zubrix::compress(data, archive, digit, options);
    EXPECT_TRUE(result.ok()) << zubrix::message(result);
    return archive;
}

// Where each frame of a segmented archive at `start` begins.
std::vector<std::size_t> frameOffsets(const Bytes& archive, std::size_t start = 0) {
    // The walk starts behind the 17-byte archive header. A frame header takes 28 bytes and holds
    // the coded length in bytes 8 to 15, so a frame at 17 with 400 coded bytes is followed by one
    // at 445. Eight zero bytes where a frame would begin mark the trailer and end the walk. The
    // length fields must be intact, or the steps lead nowhere.
    std::vector<std::size_t> frames;
    for (std::size_t at = start + 17; bigEndian(archive, at, 8) != 0; at += 28 + bigEndian(archive, at + 8, 8))
        frames.push_back(at);
    return frames;
}

// An archive in memory as the reader's source, counting the reads made and
// the bytes they asked for.
struct Memory {
    // The first member, so that Memory{archive} fills it and leaves both counters at zero. The
    // reader gets a pointer to the struct, which must therefore outlive the reader.
    Bytes bytes;
    int reads = 0;
    uint64_t asked = 0;

    // The callback behind the reader: it returns the number of bytes copied, fewer than asked at
    // the end and 0 from the end on. The counters take in every call and the size asked for, even
    // when less or nothing is copied. Tests that check them run the reader with one thread.
    static int64_t read(void* context, uint64_t offset, void* data, std::size_t size) {
        auto* self = static_cast<Memory*>(context);
        ++self->reads;
        self->asked += size;
        // Tested before the subtraction below, which would wrap around for an offset past the end.
        if (offset >= self->bytes.size()) return 0;
        std::size_t n = std::min<std::size_t>(size, self->bytes.size() - offset);
        std::memcpy(data, self->bytes.data() + offset, n);
        return static_cast<int64_t>(n);
    }
};

zubrix::Options threads(int count) {
    zubrix::Options options;
    options.threads = count;
    return options;
}

// What one read gave. The bytes are kept on failure too, because a failed read still hands out
// what came before the damage.
struct Outcome {
    zubrix::Status status;
    Bytes bytes;
};

// Reads a range into a buffer with one extra byte of 0xEE behind it, which shows a write beyond
// the length asked for. The extra byte also gives a read of length 0 a real buffer. The result is
// cut to the count the reader reported.
Outcome readRange(zubrix::Reader& reader, uint64_t offset, std::size_t length) {
    Bytes buffer(length + 1, 0xEE);
    std::size_t got = 0;
    zubrix::Result result = reader.read(offset, buffer.data(), length, got);
    EXPECT_EQ(buffer[length], 0xEE) << "wrote past the length";
    EXPECT_EQ(result.bytesOut, static_cast<int64_t>(got));
    buffer.resize(got);
    return {result.status, buffer};
}

// The bytes a sound archive must give for a range, cut at the end of the data and empty from the
// end on. Huge offsets return before offset + length is formed.
Bytes slice(const Bytes& data, uint64_t offset, uint64_t length) {
    if (offset >= data.size()) return {};
    return Bytes(data.begin() + offset, data.begin() + std::min<uint64_t>(data.size(), offset + length));
}

TEST(SeekableReader, RangesAtSegmentEdgesZeroLengthAndPastTheEnd) {
    const uint64_t s = 1000;
    // 10321 bytes make ten full segments and an eleventh of 321 bytes.
    const Bytes data = sample(10 * s + 321, 3);
    Memory source{packed(data, s)};
    zubrix::Reader reader(&Memory::read, &source, threads(3));
    ASSERT_TRUE(reader.result().ok()) << zubrix::message(reader.result());
    uint64_t size = 0;
    ASSERT_TRUE(reader.size(size).ok());
    EXPECT_EQ(size, data.size());
    ASSERT_EQ(reader.segments().size(), 11u);
    EXPECT_EQ(reader.segments()[10].dataOffset, 10 * s);
    EXPECT_EQ(reader.segments()[10].length, 321u);
    const uint64_t n = data.size();
    // No range here is an error. One that runs past the end gives what there is, so 100 bytes from
    // n - 5 give 5, and one that starts at the end or beyond gives none, all with status ok.
    const struct {
        const char* name;
        uint64_t offset;
        std::size_t length;
    } cases[] = {
        {"nothing at the start", 0, 0},
        {"nothing in the middle", 2500, 0},
        {"nothing at the end", n, 0},
        {"the first byte", 0, 1},
        {"the last byte of a segment", s - 1, 1},
        {"the first byte of a segment", s, 1},
        {"two bytes across an edge", s - 1, 2},
        {"one whole segment", 3 * s, s},
        {"a segment and a byte on each side", 3 * s - 1, s + 2},
        {"most of the data", 17, n - 40},
        {"all of it", 0, n},
        {"the short last segment", 10 * s, 321},
        {"running past the end", n - 5, 100},
        {"more than all", 0, n + 1000},
        {"starting at the end", n, 10},
        {"starting past the end", n + 1, 10},
        {"far past the end", uint64_t{1} << 62, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = readRange(reader, c.offset, c.length);
        EXPECT_EQ(outcome.status, zubrix::Status::ok);
        EXPECT_EQ(outcome.bytes, slice(data, c.offset, c.length));
    }
}

TEST(SeekableReader, FrameWalkReadsOnlyFrameHeadersOncePerReader) {
    const Bytes data = sample(40 * 500, 4);
    Memory source{packed(data, 500)};
    zubrix::Reader reader(&Memory::read, &source, threads(1));
    ASSERT_TRUE(reader.result().ok());
    // The header, one read per frame, the trailer, and the look for another archive.
    EXPECT_EQ(source.reads, 40 + 3);
    // The bound allows 17 bytes for the header, 32 for each of the 40 frames and the trailer, and
    // 17 for the look behind it, 1346 in all. Reading any segment's coded bytes during the walk
    // would add to this and to the count of reads.
    EXPECT_LE(source.asked, 17u + 41 * 32 + 17);
    uint64_t size = 0;
    EXPECT_TRUE(reader.size(size).ok());
    // The walk is already done, so asking for the size costs no further read.
    EXPECT_EQ(source.reads, 40 + 3);

    // A read of one byte reads that segment's coded bytes alone.
    source.reads = 0;
    source.asked = 0;
    // Byte 3503 lies in segment 7. Its place is known from the index, so the reader goes straight
    // to its coded bytes without reading the frame header again.
    EXPECT_EQ(readRange(reader, 7 * 500 + 3, 1).bytes, slice(data, 7 * 500 + 3, 1));
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(source.asked, reader.segments()[7].codedLength);
}

TEST(SeekableReader, CacheKeepsSegmentsForReadsThatWalkForwardOrComeBack) {
    const uint64_t s = 2000;
    const Bytes data = sample(6 * s, 5);
    Memory source{packed(data, s)};
    zubrix::Reader reader(&Memory::read, &source, threads(1));
    ASSERT_TRUE(reader.result().ok());
    // Drops the reads of the frame walk, so that only those for coded bytes are counted from here
    // on.
    source.reads = 0;
    Bytes restored;
    // Forty reads of 100 bytes cover the first two segments, twenty in each, and none crosses an
    // edge. Without a cache every one of them would fetch and decode its segment anew.
    for (uint64_t at = 0; at < 2 * s; at += 100) {
        Outcome outcome = readRange(reader, at, 100);
        restored.insert(restored.end(), outcome.bytes.begin(), outcome.bytes.end());
    }
    EXPECT_EQ(restored, slice(data, 0, 2 * s));
    EXPECT_EQ(source.reads, 2);  // each segment's coded bytes once
    readRange(reader, 10, 10);
    readRange(reader, s + 10, 10);
    EXPECT_EQ(source.reads, 2);  // both still in the default cache of two segments

    // A cache of one byte keeps nothing.
    Memory again{source.bytes};
    // The fourth argument is the size of the cache in bytes. Both reads below fall in segment 0,
    // so the second read of the source shows that the segment was not kept.
    zubrix::Reader uncached(&Memory::read, &again, threads(1), 1);
    again.reads = 0;
    readRange(uncached, 10, 10);
    readRange(uncached, 20, 10);
    EXPECT_EQ(again.reads, 2);
}

TEST(SeekableReader, ThreadsGiveTheSameBytesAndReadAhead) {
    const uint64_t s = 1500;
    const Bytes data = sample(20 * s + 7, 6);
    const Bytes archive = packed(data, s);
    // The bytes must not depend on the number of threads, so every count, 0 included, goes through
    // the same three patterns on a fresh reader.
    for (int count : {1, 2, 4, 0}) {
        SCOPED_TRACE(count);
        Memory source{archive};
        zubrix::Reader reader(&Memory::read, &source, threads(count));
        ASSERT_TRUE(reader.result().ok());
        // 13500 bytes from offset 5 touch segments 0 to 9, the first and the last only in part, so
        // one call has several segments to decode at once.
        EXPECT_EQ(readRange(reader, 5, 9 * s).bytes, slice(data, 5, 9 * s));
        // Forward in steps smaller than a segment, as a file object reads.
        Bytes restored;
        // Steps of 700 do not divide 1500, so some reads cross an edge, the one at 1400 first. The
        // last starts at 29400 and gives the remaining 607 bytes.
        for (uint64_t at = 0; at < data.size(); at += 700) {
            Outcome outcome = readRange(reader, at, 700);
            ASSERT_EQ(outcome.status, zubrix::Status::ok);
            restored.insert(restored.end(), outcome.bytes.begin(), outcome.bytes.end());
        }
        EXPECT_EQ(restored, data);
        // Backward, into segments read ahead.
        EXPECT_EQ(readRange(reader, 3 * s, 6 * s).bytes, slice(data, 3 * s, 6 * s));
    }
}

TEST(SeekableReader, ArchivesOneAfterAnotherAreOneAddressSpace) {
    const Bytes a = sample(3500, 7), b = sample(2000, 8), c = sample(999, 9);
    Bytes emptySingle;
    ASSERT_TRUE(zubrix::compress(Bytes{}, emptySingle, 1).ok());
    // Five archives with different digits and segment sizes, two of them empty: one of the single
    // form and one segmented without any frame. The data of a starts at 0, of b at 3500 and of c
    // at 5500, and the empty ones take no room between b and c.
    Memory source{test::concat(test::concat(test::concat(packed(a, 1000, 1), packed(b, 700, 2)), emptySingle),
                               test::concat(packed({}, 100), packed(c, 400, 0)))};
    const Bytes data = test::concat(test::concat(a, b), c);
    zubrix::Reader reader(&Memory::read, &source, threads(2));
    ASSERT_TRUE(reader.result().ok()) << zubrix::message(reader.result());
    uint64_t size = 0;
    ASSERT_TRUE(reader.size(size).ok());
    EXPECT_EQ(size, data.size());
    // 3500 bytes in segments of 1000 make four, 2000 in segments of 700 make three, and 999 in
    // segments of 400 make three. Segments do not run on from one archive into the next.
    EXPECT_EQ(reader.segments().size(), 4u + 3u + 3u);
    // The range from 5400 takes 100 bytes of b and 200 of c. The last case asks for 5000 bytes
    // where 999 are left.
    const struct {
        const char* name;
        uint64_t offset;
        std::size_t length;
    } cases[] = {
        {"the end of the first and the start of the second", 3400, 200},
        {"the last byte of the first", 3499, 1},
        {"the first byte of the second", 3500, 1},
        {"across the empty archives into the third", 5400, 300},
        {"all three", 0, 6499},
        {"the third alone, past the end", 5500, 5000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Outcome outcome = readRange(reader, k.offset, k.length);
        EXPECT_EQ(outcome.status, zubrix::Status::ok);
        EXPECT_EQ(outcome.bytes, slice(data, k.offset, k.length));
    }
}

TEST(SeekableReader, DamageFailsTheReadsItConcernsAndLeavesTheRestReadable) {
    const uint64_t s = 1000;
    const Bytes data = sample(8 * s, 10);
    const Bytes archive = packed(data, s);
    const std::vector<std::size_t> frames = frameOffsets(archive);
    ASSERT_EQ(frames.size(), 8u);
    // Flips one bit in a fresh copy, so the cases do not add up.
    auto flipped = [&](std::size_t at) {
        Bytes damaged = archive;
        damaged[at] ^= 0x04;
        return damaged;
    };
    // Where the damage lies decides how far it reaches. In a frame header, whose check also covers
    // the lengths and the segment's checksum, it ends the walk, and everything from that segment
    // on is lost. In the coded bytes it shows only when that segment is decoded, so the walk
    // succeeds and the segments behind it stay readable.
    const struct {
        const char* name;
        Bytes archive;
        zubrix::Status walk;      // what size() says
        // This can exceed failingFrom: cut 100 bytes into frame 6, the archive still has that
        // frame's header, so the size counts 7000 bytes, but the segment cannot be decoded and
        // reads fail from 6000.
        uint64_t indexed;         // the bytes it still covers
        uint64_t failingFrom;     // reads of bytes from here on fail...
        uint64_t failingTo;       // ... up to here
        zubrix::Status failure;   // with this status
        // Where in the archive the failure is reported: the start of the damaged frame, trailer or
        // inner header, or the end of a cut archive. -1 leaves it unchecked.
        int64_t position;
    } cases[] = {
        {"a frame header's check value", flipped(frames[5] + 26), zubrix::Status::damagedArchive, 5 * s, 5 * s,
         UINT64_MAX, zubrix::Status::damagedArchive, static_cast<int64_t>(frames[5])},
        {"a frame's coded length", flipped(frames[3] + 13), zubrix::Status::damagedArchive, 3 * s, 3 * s, UINT64_MAX,
         zubrix::Status::damagedArchive, static_cast<int64_t>(frames[3])},
        {"a segment's coded bytes", flipped(frames[4] + 28 + 60), zubrix::Status::ok, 8 * s, 4 * s, 5 * s,
         zubrix::Status::archiveError, -1},
        {"a segment's checksum", flipped(frames[2] + 16 + 3), zubrix::Status::damagedArchive, 2 * s, 2 * s, UINT64_MAX,
         zubrix::Status::damagedArchive, static_cast<int64_t>(frames[2])},
        {"a segment's inner header", flipped(frames[6] + 28 + 7), zubrix::Status::ok, 8 * s, 6 * s, 7 * s,
         zubrix::Status::damagedArchive, static_cast<int64_t>(frames[6] + 28)},
        {"cut inside a segment", Bytes(archive.begin(), archive.begin() + frames[6] + 100), zubrix::Status::unexpectedEnd,
         7 * s, 6 * s, UINT64_MAX, zubrix::Status::unexpectedEnd, static_cast<int64_t>(frames[6] + 100)},
        {"cut between segments", Bytes(archive.begin(), archive.begin() + frames[6]), zubrix::Status::unexpectedEnd,
         6 * s, 6 * s, UINT64_MAX, zubrix::Status::unexpectedEnd, static_cast<int64_t>(frames[6])},
        {"cut in the trailer", Bytes(archive.begin(), archive.end() - 5), zubrix::Status::unexpectedEnd, 8 * s, 8 * s,
         UINT64_MAX, zubrix::Status::unexpectedEnd, static_cast<int64_t>(archive.size() - 5)},
        {"the trailer's count", flipped(archive.size() - 32 + 15), zubrix::Status::damagedArchive, 8 * s, 8 * s,
         UINT64_MAX, zubrix::Status::damagedArchive, static_cast<int64_t>(archive.size() - 32)},
        {"bytes after the trailer", test::concat(archive, test::ascii("junk")), zubrix::Status::damagedArchive, 8 * s,
         8 * s, UINT64_MAX, zubrix::Status::damagedArchive, static_cast<int64_t>(archive.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int count : {1, 3}) {
            Memory source{c.archive};
            zubrix::Reader reader(&Memory::read, &source, threads(count));
            // Opening succeeds for all of these cases, since the first archive header is intact in
            // each; later damage is reported by size() and by the reads it concerns.
            ASSERT_TRUE(reader.result().ok()) << zubrix::message(reader.result());
            uint64_t size = 0;
            // A failed walk still sets size, to the bytes covered up to the failure.
            zubrix::Result walked = reader.size(size);
            EXPECT_EQ(walked.status, c.walk) << zubrix::message(walked);
            EXPECT_EQ(size, c.indexed);
            // Ranges before the damage, after it, and across it.
            for (uint64_t offset : {uint64_t{0}, s / 2, 2 * s + 1, 4 * s - 10, 5 * s + 5, 6 * s + 500, 8 * s - 1}) {
                for (std::size_t length : {std::size_t{1}, std::size_t{s}, std::size_t{3 * s}}) {
                    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
                    Outcome outcome = readRange(reader, offset, length);
                    const uint64_t end = offset + length;
                    // Both ranges are half-open. With damage in 4000 to 5000, one byte at 3990 is
                    // clear of it, while 1000 bytes from there touch it. When failingFrom is 8000,
                    // the end of the data, a read that ends exactly there succeeds but one that
                    // goes on fails: the reader cannot tell that the data ends there, so it does
                    // not return a short read with status ok.
                    const bool touches = offset < c.failingTo && end > c.failingFrom;
                    if (!touches) {
                        EXPECT_EQ(outcome.status, zubrix::Status::ok);
                        EXPECT_EQ(outcome.bytes, slice(data, offset, length));
                        continue;
                    }
                    if (c.failure == zubrix::Status::archiveError && outcome.status == zubrix::Status::checksumMismatch)
                        ;  // a flip the coder's checks let through, caught by the checksum
                    else
                        EXPECT_EQ(outcome.status, c.failure);
                    // The sound segments before the failure are handed out.
                    EXPECT_EQ(outcome.bytes, slice(data, offset, offset < c.failingFrom ? c.failingFrom - offset : 0));
                    zubrix::Result again;
                    std::size_t got = 0;
                    Bytes buffer(length);
                    // A second read, started no earlier than the damage, must fail again and name
                    // the same place, whatever the first one left in the cache.
                    again = reader.read(std::max(offset, c.failingFrom), buffer.data(), length, got);
                    if (c.position >= 0) {
                        EXPECT_EQ(again.position, c.position) << zubrix::message(again);
                    }
                }
            }
        }
    }
}

TEST(SeekableReader, TheSingleFormIsRefusedAndEndsAnIndexAfterOthers) {
    const Bytes data = sample(3000, 11);
    Bytes single;
    ASSERT_TRUE(zubrix::compress(data, single, 0).ok());
    Memory alone{single};
    zubrix::Reader refused(&Memory::read, &alone);
    EXPECT_EQ(refused.result().status, zubrix::Status::notSeekable);
    EXPECT_EQ(zubrix::message(refused.result()),
              "No random access (an archive of the single form, or an input that cannot seek)");
    // Starts at 1 so that the check below shows the refused read setting it to 0.
    std::size_t got = 1;
    Bytes buffer(10);
    EXPECT_EQ(refused.read(0, buffer.data(), 10, got).status, zubrix::Status::notSeekable);
    EXPECT_EQ(got, 0u);

    // An empty one is passed over; one with data after a segmented archive ends the index.
    Bytes empty;
    ASSERT_TRUE(zubrix::compress(Bytes{}, empty, 0).ok());
    Memory nothing{empty};
    zubrix::Reader none(&Memory::read, &nothing);
    ASSERT_TRUE(none.result().ok());
    // Also starts at a wrong value, since the expected size is 0.
    uint64_t size = 1;
    EXPECT_TRUE(none.size(size).ok());
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(readRange(none, 0, 10).status, zubrix::Status::ok);

    const Bytes first = sample(2500, 12);
    // Three segments with 2500 bytes in all, followed by a single form that holds data. Its bytes
    // have no place in the index, so the index ends at 2500 with notSeekable, and what lies before
    // stays readable.
    Memory mixed{test::concat(packed(first, 1000), single)};
    zubrix::Reader reader(&Memory::read, &mixed);
    ASSERT_TRUE(reader.result().ok());
    EXPECT_EQ(reader.size(size).status, zubrix::Status::notSeekable);
    EXPECT_EQ(size, first.size());
    // Ends exactly at 2500, so the single form behind it does not matter. The longer read below
    // needs it and fails after the same 500 bytes.
    EXPECT_EQ(readRange(reader, 2000, 500).bytes, slice(first, 2000, 500));
    Outcome across = readRange(reader, 2000, 1000);
    EXPECT_EQ(across.status, zubrix::Status::notSeekable);
    EXPECT_EQ(across.bytes, slice(first, 2000, 500));
}

TEST(SeekableReader, FailuresOfTheFirstHeaderLeaveNothingToRead) {
    Bytes archive = packed(sample(100, 13), 50);
    // Here the first header itself fails, so there is no index at all and the reader's own result
    // carries the error. Empty input counts as no archive, while 10 of the 17 header bytes count
    // as a cut one.
    const struct {
        const char* name;
        Bytes bytes;
        zubrix::Status status;
    } cases[] = {
        {"empty input", {}, zubrix::Status::notArchive},
        {"no archive", test::ascii("hello, world, this is text"), zubrix::Status::notArchive},
        {"a cut header", Bytes(archive.begin(), archive.begin() + 10), zubrix::Status::unexpectedEnd},
        {"a later version", [&] { Bytes b = archive; b[3] = 2; return b; }(), zubrix::Status::unsupportedVersion},
        {"the header's check", [&] { Bytes b = archive; b[15] ^= 1; return b; }(), zubrix::Status::damagedArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Memory source{c.bytes};
        zubrix::Reader reader(&Memory::read, &source);
        EXPECT_EQ(reader.result().status, c.status) << zubrix::message(reader.result());
    }
}

TEST(SeekableReader, FilesDescriptorsAndPipes) {
    test::TempDir dir;
    const Bytes data = sample(5000, 14);
    test::writeFile(dir / "a.zbx", packed(data, 1024));
    zubrix::Reader byName((dir / "a.zbx").c_str(), threads(2));
    ASSERT_TRUE(byName.result().ok());
    EXPECT_EQ(readRange(byName, 1000, 100).bytes, slice(data, 1000, 100));

    int descriptor = ::open((dir / "a.zbx").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    {
        // The inner block destroys this reader before the descriptor is looked at again, which
        // shows that a reader does not close a descriptor it was handed.
        zubrix::Reader byDescriptor(descriptor);
        ASSERT_TRUE(byDescriptor.result().ok());
        EXPECT_EQ(readRange(byDescriptor, 4000, 2000).bytes, slice(data, 4000, 2000));
    }
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0);  // pread moved nothing, and it is still open
    ::close(descriptor);

    zubrix::Reader missing((dir / "none.zbx").c_str());
    EXPECT_EQ(missing.result().status, zubrix::Status::openFailed);
    EXPECT_EQ(missing.result().systemError, ENOENT);
    // A directory is refused when the reader is made, as a failed open with EISDIR, and not at the
    // first read.
    zubrix::Reader directory(dir.path().c_str());
    EXPECT_EQ(directory.result().status, zubrix::Status::openFailed);
    EXPECT_EQ(directory.result().systemError, EISDIR);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The pipe is empty and its writing end is still open, so a read would wait forever. The
    // refusal has to come without reading any data.
    zubrix::Reader piped(pipeEnds[0]);
    EXPECT_EQ(piped.result().status, zubrix::Status::notSeekable);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(SeekableReader, TheCInterface) {
    test::TempDir dir;
    const Bytes data = sample(4000, 15);
    test::writeFile(dir / "a.zbx", packed(data, 1000));
    zubrix_options options = {2, 0, 0, 0};
    zubrix_reader* reader = nullptr;
    ASSERT_EQ(zubrix_reader_open(&reader, (dir / "a.zbx").c_str(), &options, 0), ZUBRIX_OK);
    uint64_t size = 0;
    EXPECT_EQ(zubrix_reader_size(reader, &size), ZUBRIX_OK);
    EXPECT_EQ(size, data.size());
    ASSERT_EQ(zubrix_reader_segment_count(reader), 4u);
    zubrix_reader_segment_info info;
    ASSERT_EQ(zubrix_reader_segment(reader, 2, &info), ZUBRIX_OK);
    EXPECT_EQ(info.data_offset, 2000u);
    EXPECT_EQ(info.length, 1000u);
    // Indexes run from 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(zubrix_reader_segment(reader, 4, &info), ZUBRIX_ERROR_BAD_ARGUMENT);
    Bytes buffer(3000);
    size_t got = 0;
    // 3000 bytes from 1500 run past the 4000 there are: the read succeeds and reports 2500.
    EXPECT_EQ(zubrix_reader_read(reader, 1500, buffer.data(), buffer.size(), &got), ZUBRIX_OK);
    EXPECT_EQ(got, 2500u);
    buffer.resize(got);
    EXPECT_EQ(buffer, slice(data, 1500, 3000));
    EXPECT_STREQ(zubrix_reader_message(reader), "");
    zubrix_reader_free(reader);
    zubrix_reader_free(nullptr);

    // A damaged segment: its code and the message with the position.
    Bytes damaged = packed(data, 1000);
    damaged[frameOffsets(damaged)[1] + 20] ^= 1;  // the checksum: the frame's check fails
    test::writeFile(dir / "b.zbx", damaged);
    ASSERT_EQ(zubrix_reader_open(&reader, (dir / "b.zbx").c_str(), nullptr, 0), ZUBRIX_OK);
    // The walk stops at frame 1, so the size covers segment 0 alone. The flip left the length
    // fields as they were, so frameOffsets still finds the frames of the damaged archive.
    EXPECT_EQ(zubrix_reader_size(reader, &size), ZUBRIX_ERROR_DAMAGED_ARCHIVE);
    EXPECT_EQ(size, 1000u);
    buffer.assign(10, 0);
    // Bytes 995 to 999 come from the sound first segment, the rest would need the damaged one: the
    // call fails and still reports 5 bytes.
    EXPECT_EQ(zubrix_reader_read(reader, 995, buffer.data(), 10, &got), ZUBRIX_ERROR_DAMAGED_ARCHIVE);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(zubrix_reader_message(reader)), "Archive damaged at " + std::to_string(frameOffsets(damaged)[1]));
    zubrix_reader_free(reader);

    Bytes single;
    ASSERT_TRUE(zubrix::compress(data, single, 0).ok());
    test::writeFile(dir / "c.zbx", single);
    // The variable still holds the pointer freed above, so the null check after this shows that a
    // failed open clears it.
    EXPECT_EQ(zubrix_reader_open(&reader, (dir / "c.zbx").c_str(), nullptr, 0), ZUBRIX_ERROR_NOT_SEEKABLE);
    EXPECT_EQ(reader, nullptr);
    EXPECT_STREQ(zubrix_error_message(ZUBRIX_ERROR_NOT_SEEKABLE),
                 "No random access (an archive of the single form, or an input that cannot seek)");
    // Cleared first, so that ENOENT can only come from the open that follows.
    errno = 0;
    EXPECT_EQ(zubrix_reader_open(&reader, (dir / "none").c_str(), nullptr, 0), ZUBRIX_ERROR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zubrix_reader_open(nullptr, "x", nullptr, 0), ZUBRIX_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(zubrix_reader_open_callback(&reader, nullptr, nullptr, nullptr, 0), ZUBRIX_ERROR_BAD_ARGUMENT);
}

// The limit is checked when the reader is made, against the cache and the model together.
TEST(SeekableReader, MemoryLimitCountsTheCache) {
    Memory source{packed(sample(3000, 16), 1000, 0)};
    zubrix::Options options;
    options.memoryLimit = 4 << 20;  // below one model of digit 0 (7 MB)
    zubrix::Reader reader(&Memory::read, &source, options);
    EXPECT_EQ(reader.result().status, zubrix::Status::memoryLimit);
    options.memoryLimit = 64 << 20;
    // 64 MiB less a cache of 60 MiB leaves 4 MiB, too little for the model of about 7 MB. With the
    // cache of 1 MiB below, 63 MiB are left and the same limit is enough.
    zubrix::Reader cached(&Memory::read, &source, options, 60 << 20);  // the cache leaves no room for a model
    EXPECT_EQ(cached.result().status, zubrix::Status::memoryLimit);
    zubrix::Reader fits(&Memory::read, &source, options, 1 << 20);
    EXPECT_TRUE(fits.result().ok());
}

}  // namespace
