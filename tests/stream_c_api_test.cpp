// The incremental C interface: archives byte for byte those of the buffer
// functions, input and output in pieces of any size, the bytes after an
// archive left unconsumed, and damaged or cut archives that fail without
// handing out a byte of a segment that did not pass its checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zubrix/zubrix_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every third byte can take any value and the two after it are letters from a to p, so the data is
// neither uniform nor pure noise. The same seed gives the same bytes.
Bytes pattern(std::size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = i % 3 != 0 ? static_cast<uint8_t>('a' + (x >> 28)) : static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Compresses twice: the first call has room 0 and serves only to learn the size, so its code is
// not looked at; archive starts with one byte so that its pointer is not null. The options are
// threads, segmented, segment size and memory limit, and a segment size of 0 gives the single form
// here.
Bytes compressedWhole(const Bytes& data, int digit, uint64_t segmentSize) {
    zubrix_options options{1, segmentSize != 0, segmentSize, 0};
    std::size_t size = 0;
    Bytes archive(1);
    zubrix_compress(data.data(), data.size(), archive.data(), 0, &size, digit, &options, nullptr);
    archive.resize(size);
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, digit, &options, nullptr),
              ZUBRIX_OK);
    return archive;
}

// What a stream gives for `input` fed in pieces of `piece` bytes with `room`
// bytes of output room per call, ending with FINISH.
struct Streamed {
    int code = ZUBRIX_OK;
    Bytes output;
    std::size_t consumed = 0;
    std::string message;
    int archiveEnd = ZUBRIX_END_NONE;
};

Streamed stream(zubrix_stream* s, const Bytes& input, std::size_t piece, std::size_t room, int lastAction = ZUBRIX_FINISH) {
    Streamed result;
    Bytes out(room);
    std::size_t fed = 0;  // input bytes offered so far
    zubrix_in_buffer in{input.data(), 0, 0};
    for (int calls = 0; calls < 50000000; ++calls) {
        // A new piece once the last one is used up, as a reader of a socket would.
        if (in.pos == in.size && fed < input.size()) {
            fed = std::min(input.size(), fed + piece);
            in.size = fed;
        }
        zubrix_out_buffer o{out.data(), out.size(), 0};
        int action = fed == input.size() ? lastAction : ZUBRIX_RUN;
        result.code = zubrix_stream_code(s, &in, &o, action);
        result.output.insert(result.output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.pos));
        if (result.code != ZUBRIX_OK) break;
        if (lastAction != ZUBRIX_FINISH && fed == input.size() && in.pos == in.size && o.pos < o.size) break;
    }
    result.consumed = in.pos;
    result.message = zubrix_stream_message(s);
    result.archiveEnd = zubrix_stream_archive_end(s);
    return result;
}

Streamed compressInPieces(const Bytes& data, int digit, const zubrix_options& options, std::size_t piece, std::size_t room) {
    zubrix_stream* s = nullptr;
    EXPECT_EQ(zubrix_compressor_create(&s, digit, &options, nullptr), ZUBRIX_OK);
    Streamed result = stream(s, data, piece, room);
    zubrix_stream_free(s);
    return result;
}

// Only the thread count is chosen here: the form and the segment size are read from the archive.
Streamed decompressInPieces(const Bytes& archive, int threads, std::size_t piece, std::size_t room,
                            int lastAction = ZUBRIX_FINISH) {
    zubrix_options options{threads, 0, 0, 0};
    zubrix_stream* s = nullptr;
    EXPECT_EQ(zubrix_decompressor_create(&s, &options, nullptr), ZUBRIX_OK);
    Streamed result = stream(s, archive, piece, room, lastAction);
    zubrix_stream_free(s);
    return result;
}

constexpr uint64_t kSegment = 1024;

// The segments of a segmented archive that end before offset `at`.
std::size_t segmentsBefore(const Bytes& archive, std::size_t at) {
    auto big = [&](std::size_t p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | archive[p + i];
        return v;
    };
    std::size_t count = 0;
    // A segment counts when its frame ends at or before at, because the break skips the ++count.
    // For 17 + 20, inside the first frame, the result is 0; for an offset in the trailer it is the
    // number of all segments.
    for (std::size_t p = 17; big(p) != 0; ++count) {
        p += 28 + big(p + 8);
        if (p > at) break;
    }
    return count;
}

struct Pieces {
    std::size_t piece, room;
    int threads;
};
// The rows go from one byte in and out per call to the whole input at once: 1 << 30 exceeds the
// inputs here, and std::min in stream cuts it to their length.
const Pieces kPieces[] = {{1, 1 << 16, 1}, {1, 1, 2}, {7, 5, 1}, {4099, 3, 4}, {1 << 30, 1 << 20, 4}, {1 << 30, 1, 1}};

TEST(StreamCApi, CompressorWritesTheArchiveOfTheSegmentedFormInAnyPieces) {
    const Bytes data = pattern(4 * kSegment + 123, 1);
    const Bytes expected = compressedWhole(data, 0, kSegment);
    for (const Pieces& p : kPieces) {
        SCOPED_TRACE("piece " + std::to_string(p.piece) + " room " + std::to_string(p.room) + " threads " +
                     std::to_string(p.threads));
        zubrix_options options{p.threads, 1, kSegment, 0};
        Streamed got = compressInPieces(data, 0, options, p.piece, p.room);
        EXPECT_EQ(got.code, ZUBRIX_STREAM_END);
        EXPECT_EQ(got.consumed, data.size());
        EXPECT_TRUE(got.output == expected);
    }
    // Empty data, a segment exactly full, and the default segment size.
    for (std::size_t size : {std::size_t{0}, std::size_t{kSegment}}) {
        Bytes small = pattern(size, 2);
        // The segmented flag is 0, yet the output must equal the segmented form: a stream
        // compressor writes that form either way.
        zubrix_options options{2, 0, kSegment, 0};
        EXPECT_TRUE(compressInPieces(small, 1, options, 100, 100).output == compressedWhole(small, 1, kSegment));
    }
    zubrix_stream* s = nullptr;
    // Null options must give the same archive as threads 0, segmented, segment size 0 and memory
    // limit 0, the options set up below.
    ASSERT_EQ(zubrix_compressor_create(&s, 0, nullptr, nullptr), ZUBRIX_OK);
    Streamed got = stream(s, data, 1000, 1000);
    zubrix_stream_free(s);
    zubrix_options defaults{0, 1, 0, 0};
    std::size_t size = 0;
    Bytes whole(1 << 20);
    ASSERT_EQ(zubrix_compress(data.data(), data.size(), whole.data(), whole.size(), &size, 0, &defaults, nullptr), ZUBRIX_OK);
    whole.resize(size);
    EXPECT_TRUE(got.output == whole);
}

// The tail begins like a segmented archive, so a decoder that read on could take it for more
// input. Consumption must stop right after the archive's last byte, even when that lies in the
// middle of a piece.
TEST(StreamCApi, DecompressorRestoresBothFormsAndLeavesWhatFollowsUnconsumed) {
    const Bytes data = pattern(3 * kSegment + 77, 3);
    const Bytes tail = {'k', 'Z', 's', 1, 2, 3};  // the start of another archive, or anything else
    for (uint64_t segmentSize : {uint64_t{0}, kSegment}) {
        Bytes archive = compressedWhole(data, 0, segmentSize);
        Bytes followed = archive;
        followed.insert(followed.end(), tail.begin(), tail.end());
        for (const Pieces& p : kPieces) {
            SCOPED_TRACE("segment size " + std::to_string(segmentSize) + " piece " + std::to_string(p.piece) +
                         " room " + std::to_string(p.room) + " threads " + std::to_string(p.threads));
            Streamed got = decompressInPieces(followed, p.threads, p.piece, p.room);
            EXPECT_EQ(got.code, ZUBRIX_STREAM_END) << got.message;
            EXPECT_TRUE(got.output == data);
            EXPECT_EQ(got.consumed, archive.size());
        }
    }
    // The archives of empty data, without and with bytes after them.
    for (uint64_t segmentSize : {uint64_t{0}, kSegment}) {
        Bytes archive = compressedWhole({}, 0, segmentSize);
        Streamed got = decompressInPieces(archive, 1, 1, 1);
        EXPECT_EQ(got.code, ZUBRIX_STREAM_END);
        EXPECT_TRUE(got.output.empty());
        archive.push_back('x');
        EXPECT_EQ(decompressInPieces(archive, 1, 3, 1).consumed, archive.size() - 1);
    }
}

// A flush does not close the open segment: the half one, 512 bytes, stays in the compressor until
// more input fills it. So the flush leaves no trace, and the finished archive equals that of the
// buffer function.
TEST(StreamCApi, FlushGivesEverySegmentTheInputSoFarHolds) {
    const Bytes data = pattern(5 * kSegment, 4);
    zubrix_options options{3, 1, kSegment, 0};
    zubrix_stream *compressor = nullptr, *decompressor = nullptr;
    ASSERT_EQ(zubrix_compressor_create(&compressor, 0, &options, nullptr), ZUBRIX_OK);
    ASSERT_EQ(zubrix_decompressor_create(&decompressor, &options, nullptr), ZUBRIX_OK);
    // Two and a half segments in, flushed: the archive so far holds two.
    Bytes archive(1 << 20);
    zubrix_in_buffer in{data.data(), 5 * kSegment / 2, 0};
    zubrix_out_buffer out{archive.data(), archive.size(), 0};
    ASSERT_EQ(zubrix_stream_code(compressor, &in, &out, ZUBRIX_FLUSH), ZUBRIX_OK);
    EXPECT_EQ(in.pos, in.size);
    Bytes restored(1 << 20);
    zubrix_in_buffer archiveIn{archive.data(), out.pos, 0};
    zubrix_out_buffer restoredOut{restored.data(), restored.size(), 0};
    ASSERT_EQ(zubrix_stream_code(decompressor, &archiveIn, &restoredOut, ZUBRIX_FLUSH), ZUBRIX_OK);
    EXPECT_EQ(restoredOut.pos, 2 * kSegment);
    EXPECT_EQ(std::memcmp(restored.data(), data.data(), restoredOut.pos), 0);
    // The rest, finished, completes both.
    in.size = data.size();
    // Both buffers keep their pos, so the input goes on at byte 2560 and the output is appended to
    // the same archive. The loop ends at ZUBRIX_STREAM_END or at an error, which the comparison
    // after it would show.
    while (zubrix_stream_code(compressor, &in, &out, ZUBRIX_FINISH) == ZUBRIX_OK) {
    }
    EXPECT_TRUE(Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(out.pos)) ==
                compressedWhole(data, 0, kSegment));
    archiveIn.size = out.pos;
    EXPECT_EQ(zubrix_stream_code(decompressor, &archiveIn, &restoredOut, ZUBRIX_FINISH), ZUBRIX_STREAM_END);
    EXPECT_EQ(restoredOut.pos, data.size());
    zubrix_stream_free(compressor);
    zubrix_stream_free(decompressor);
}

TEST(StreamCApi, DamagedOrCutArchivesFailWithoutUnverifiedBytes) {
    // A multiple of kSegment, so that the last segment is full too and the test for whole segments
    // also holds for complete output.
    const Bytes data = pattern(6 * kSegment, 5);
    const Bytes archive = compressedWhole(data, 0, kSegment);
    struct Damage {
        const char* what;
        std::size_t at;  // a byte flipped there, or the archive cut there when flip is false
        bool flip;
        // -1 stands for any of three codes, as the byte hit decides which check fails.
        int code;
    };
    const Damage damages[] = {
        {"coded bytes of a middle segment", archive.size() / 2, true, -1},
        {"the first frame's checksum", 17 + 20, true, ZUBRIX_ERROR_DAMAGED_ARCHIVE},
        {"the trailer's checksum", archive.size() - 3, true, ZUBRIX_ERROR_CHECKSUM_MISMATCH},
        {"cut inside a segment", archive.size() / 2, false, ZUBRIX_ERROR_UNEXPECTED_END},
        {"cut inside the trailer", archive.size() - 5, false, ZUBRIX_ERROR_UNEXPECTED_END},
        {"cut in the header", 5, false, ZUBRIX_ERROR_UNEXPECTED_END},
    };
    for (const Damage& d : damages) {
        Bytes damaged = archive;
        if (d.flip)
            damaged[d.at] ^= 0x10;
        else
            damaged.resize(d.at);
        for (const Pieces& p : {Pieces{1, 1 << 16, 1}, Pieces{333, 7, 4}, Pieces{1 << 30, 1 << 20, 3}}) {
            SCOPED_TRACE(std::string(d.what) + ", piece " + std::to_string(p.piece));
            Streamed got = decompressInPieces(damaged, p.threads, p.piece, p.room);
            if (d.code >= 0)
                EXPECT_EQ(got.code, d.code) << got.message;
            else
                EXPECT_TRUE(got.code == ZUBRIX_ERROR_CHECKSUM_MISMATCH || got.code == ZUBRIX_ERROR_ARCHIVE ||
                            got.code == ZUBRIX_ERROR_DAMAGED_ARCHIVE)
                    << got.message;
            EXPECT_NE(got.message, "");
            // Whole segments only, the true beginning of the data, and none
            // from the damaged one on.
            EXPECT_EQ(got.output.size() % kSegment, 0u);
            EXPECT_TRUE(std::equal(got.output.begin(), got.output.end(), data.begin()));
            if (d.flip) {
                // The damaged segment and those after it must stay back. A flip in the trailer
                // allows all 6, since segments may go out before the trailer is read.
                EXPECT_LE(got.output.size() / kSegment, segmentsBefore(archive, d.at));
            }
        }
    }
    // A failure stays: a further call moves nothing and says it again.
    Bytes cut(archive.begin(), archive.begin() + 100);
    zubrix_stream* s = nullptr;
    ASSERT_EQ(zubrix_decompressor_create(&s, nullptr, nullptr), ZUBRIX_OK);
    Streamed first = stream(s, cut, 1 << 20, 1 << 20);
    EXPECT_EQ(first.code, ZUBRIX_ERROR_UNEXPECTED_END);
    // A whole archive this time: even good input does not revive a failed stream, and both
    // positions stay at 0.
    zubrix_in_buffer in{archive.data(), archive.size(), 0};
    Bytes out(100);
    zubrix_out_buffer o{out.data(), out.size(), 0};
    EXPECT_EQ(zubrix_stream_code(s, &in, &o, ZUBRIX_FINISH), ZUBRIX_ERROR_UNEXPECTED_END);
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(o.pos, 0u);
    EXPECT_EQ(std::string(zubrix_stream_message(s)), first.message);
    zubrix_stream_free(s);
}

// A cut is reported differently here than in the segmented form: once the input is finished, a
// missing last byte gives ZUBRIX_ERROR_ARCHIVE and not ZUBRIX_ERROR_UNEXPECTED_END.
TEST(StreamCApi, SingleFormArchivesDamagedCutOrNotArchives) {
    const Bytes data = pattern(20000, 6);
    const Bytes archive = compressedWhole(data, 0, 0);
    Bytes damaged = archive;
    damaged[archive.size() / 2] ^= 0x40;
    EXPECT_EQ(decompressInPieces(damaged, 1, 999, 4096).code, ZUBRIX_ERROR_ARCHIVE);
    Bytes cut(archive.begin(), archive.end() - 1);
    Streamed got = decompressInPieces(cut, 1, 999, 4096);
    EXPECT_EQ(got.code, ZUBRIX_ERROR_ARCHIVE);
    // rfind with position 0 can match only at the beginning, so this tests how the message starts
    // and leaves open what follows x=.
    EXPECT_EQ(got.message.rfind("Archive error: x=", 0), 0u) << got.message;
    EXPECT_EQ(decompressInPieces({'n', 'o', 't', ' ', 'o', 'n', 'e'}, 1, 1, 1).code, ZUBRIX_ERROR_NOT_ARCHIVE);
    // Not finished: the stream waits for the rest, whatever it has.
    Streamed waiting = decompressInPieces(cut, 1, 999, 4096, ZUBRIX_RUN);
    // The same bytes fail under FINISH. With RUN the last byte may still come, so all of them are
    // taken without an error.
    EXPECT_EQ(waiting.code, ZUBRIX_OK);
    EXPECT_EQ(waiting.consumed, cut.size());
}

// The single form records no end of its own: 300,000 bytes with the size
// field lowered onto a block boundary end early, and only the bytes after
// them show it. The segmented form's trailer checks its end.
TEST(StreamCApi, DecompressorSaysWhetherItsArchivesEndIsVerified) {
    const Bytes data = pattern(300000, 8);
    const Bytes single = compressedWhole(data, 0, 0);
    const Bytes small = pattern(3000, 9);
    const Bytes smallSingle = compressedWhole(small, 0, 0), segmented = compressedWhole(small, 0, kSegment);
    Streamed whole = decompressInPieces(single, 1, 4096, 4096);
    EXPECT_EQ(whole.code, ZUBRIX_STREAM_END);
    EXPECT_EQ(whole.archiveEnd, ZUBRIX_END_UNVERIFIED);
    EXPECT_EQ(decompressInPieces(segmented, 2, 4096, 4096).archiveEnd, ZUBRIX_END_VERIFIED);
    Bytes half(segmented.begin(), segmented.begin() + static_cast<std::ptrdiff_t>(segmented.size() / 2));
    EXPECT_EQ(decompressInPieces(half, 2, 4096, 4096, ZUBRIX_RUN).archiveEnd, ZUBRIX_END_NONE);  // not ended
    Bytes damaged = segmented;
    damaged[segmented.size() / 2] ^= 1;
    EXPECT_EQ(decompressInPieces(damaged, 2, 4096, 4096).archiveEnd, ZUBRIX_END_NONE);
    EXPECT_EQ(zubrix_stream_archive_end(nullptr), ZUBRIX_END_NONE);
    zubrix_stream* s = nullptr;
    zubrix_options options{1, 1, kSegment, 0};
    ASSERT_EQ(zubrix_compressor_create(&s, 0, &options, nullptr), ZUBRIX_OK);
    EXPECT_EQ(stream(s, small, 1 << 20, 1 << 20).archiveEnd, ZUBRIX_END_NONE);
    zubrix_stream_free(s);

    Bytes restored(data.size());
    std::size_t size = 0;
    for (uint32_t lowered = 65536; lowered <= 262144; lowered += 65536) {
        SCOPED_TRACE("size field " + std::to_string(lowered));
        Bytes cut = single;
        for (int i = 0; i < 4; ++i) cut[4 + i] = static_cast<uint8_t>(lowered >> (24 - 8 * i));
        Streamed got = decompressInPieces(cut, 1, 1000, 4096);
        EXPECT_EQ(got.code, ZUBRIX_STREAM_END);
        EXPECT_EQ(got.archiveEnd, ZUBRIX_END_UNVERIFIED);
        EXPECT_LT(got.consumed, cut.size());
        EXPECT_TRUE(got.output == Bytes(data.begin(), data.begin() + lowered));
        EXPECT_EQ(zubrix_decompress(cut.data(), cut.size(), restored.data(), restored.size(), &size, nullptr, nullptr),
                  ZUBRIX_ERROR_ARCHIVE);
    }
    // Two archives joined, the second's signature damaged: the first alone
    // does not pass for the whole input.
    for (const Bytes* first : {&smallSingle, &segmented}) {
        for (int bit = 0; bit < 24; ++bit) {
            Bytes joined = *first;
            joined.insert(joined.end(), segmented.begin(), segmented.end());
            joined[first->size() + bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
            EXPECT_EQ(zubrix_decompress(joined.data(), joined.size(), restored.data(), restored.size(), &size, nullptr,
                                        nullptr),
                      first == &smallSingle ? ZUBRIX_ERROR_ARCHIVE : ZUBRIX_ERROR_DAMAGED_ARCHIVE)
                << bit;
        }
    }
}

TEST(StreamCApi, BadArgumentsAndOptions) {
    // A value that is not null and is not dereferenced, so the null found after the refusal must
    // have been stored by zubrix_compressor_create.
    zubrix_stream* s = reinterpret_cast<zubrix_stream*>(1);
    EXPECT_EQ(zubrix_compressor_create(&s, 10, nullptr, nullptr), ZUBRIX_ERROR_BAD_MEMORY_OPTION);
    EXPECT_EQ(s, nullptr);
    zubrix_options tooLarge{1, 1, uint64_t{1} << 31, 0};
    EXPECT_EQ(zubrix_compressor_create(&s, 1, &tooLarge, nullptr), ZUBRIX_ERROR_BAD_SEGMENT_SIZE);
    zubrix_options tooLittle{1, 1, 1 << 20, 1 << 20};
    EXPECT_EQ(zubrix_compressor_create(&s, 9, &tooLittle, nullptr), ZUBRIX_ERROR_MEMORY_LIMIT);
    EXPECT_EQ(zubrix_compressor_create(nullptr, 1, nullptr, nullptr), ZUBRIX_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(zubrix_decompressor_create(nullptr, nullptr, nullptr), ZUBRIX_ERROR_BAD_ARGUMENT);

    ASSERT_EQ(zubrix_decompressor_create(&s, nullptr, nullptr), ZUBRIX_OK);
    uint8_t byte = 0;
    // pos 2 lies beyond size 1, which the call must refuse before it reads anything.
    zubrix_in_buffer in{&byte, 1, 2};
    zubrix_out_buffer out{&byte, 1, 0};
    EXPECT_EQ(zubrix_stream_code(s, &in, &out, ZUBRIX_RUN), ZUBRIX_ERROR_BAD_ARGUMENT);
    in.pos = 0;
    EXPECT_EQ(zubrix_stream_code(s, nullptr, &out, ZUBRIX_RUN), ZUBRIX_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(zubrix_stream_code(s, &in, &out, 7), ZUBRIX_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(zubrix_stream_code(nullptr, &in, &out, ZUBRIX_RUN), ZUBRIX_ERROR_BAD_ARGUMENT);
    // A refused call does not count as a failure of the stream: it leaves no message behind,
    // unlike a cut archive.
    EXPECT_STREQ(zubrix_stream_message(s), "");
    zubrix_stream_free(s);
    zubrix_stream_free(nullptr);
}

// A hostile frame: the header of a segmented archive of 1 MiB segments at
// digit 0 and a frame of 1,048,576 bytes declaring 12,582,968 coded bytes,
// the longest archive the encoder makes of them (12 bytes a byte and the
// headers), checksum 0; then the segment's own header ("kZa", digit 0,
// 1,048,576) and junk 0x55 to the frame's end: the first block header is bad.
Bytes hostileFrame() {
    const char* hex = "6b5a73013000000000001000006837e2be00000000001000000000000000c0003800000000000000008798af4b"
                      "6b5a613000100000";
    Bytes bytes;
    for (const char* p = hex; *p != 0; p += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    bytes.resize(17 + 28 + 12582968, 0x55);
    return bytes;
}

TEST(StreamCApi, AHostileFrameFailsBeforeItsCodedBytesAreTaken) {
    // The 12 MiB of coded bytes do not fit beside the model (7 MiB) and the
    // segment (1 MiB) within the limit: they are decoded as they come, and
    // the stream fails in the first piece of them, having held none.
    const Bytes hostile = hostileFrame();
    for (int threads : {1, 4}) {
        zubrix_options options{threads, 0, 0, 12 << 20};
        zubrix_stream* s = nullptr;
        ASSERT_EQ(zubrix_decompressor_create(&s, &options, nullptr), ZUBRIX_OK);
        Streamed got = stream(s, hostile, 1 << 16, 1 << 16);
        zubrix_stream_free(s);
        EXPECT_EQ(got.code, ZUBRIX_ERROR_ARCHIVE) << threads;
        EXPECT_EQ(got.message, "Archive error: x=555555 n=524288 at 56");
        EXPECT_LE(got.consumed, std::size_t{2} << 16) << "of " << hostile.size();
        EXPECT_TRUE(got.output.empty());
    }
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

#if defined(__SANITIZE_THREAD__)
#define ZUBRIX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUBRIX_UNDER_TSAN 1
#endif
#endif

TEST(StreamCApi, FreedStreamsGiveTheirMemoryBack) {
#if defined(ZUBRIX_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer keeps shadow memory of what was mapped";
#endif
    // Decompressors at digit 3 (a 28 MB model each) alive at once, each
    // half way through an archive of either form, then freed: their models
    // and segment buffers go back to the system, not to the C library's
    // free lists, where blocks below its mmap threshold would stay.
    const Bytes data = pattern(1 << 17, 8);
    const int kStreams = 8;
    for (uint64_t segmentSize : {uint64_t{0}, uint64_t{1} << 15}) {
        SCOPED_TRACE(segmentSize);
        const Bytes archive = compressedWhole(data, 3, segmentSize);
        const long before = residentKiB();
        std::vector<zubrix_stream*> streams(kStreams, nullptr);
        Bytes out(data.size());
        for (zubrix_stream*& s : streams) {
            zubrix_options options{1, 0, 0, 0};
            ASSERT_EQ(zubrix_decompressor_create(&s, &options, nullptr), ZUBRIX_OK);
            zubrix_in_buffer in{archive.data(), archive.size() / 2, 0};
            zubrix_out_buffer o{out.data(), out.size(), 0};
            ASSERT_EQ(zubrix_stream_code(s, &in, &o, ZUBRIX_RUN), ZUBRIX_OK);
        }
        const long used = residentKiB();
        for (zubrix_stream* s : streams) zubrix_stream_free(s);
        const long after = residentKiB();
        if (segmentSize == 0) {
            EXPECT_GT(used - before, kStreams * 8 * 1024) << "the models were not in use";
        }
        EXPECT_LT(after - before, 16 * 1024) << "KiB kept of " << used - before;
    }
}

// Returning 1 asks for a stop; the context receives the last count reported.
int stopAfterFirst(void* context, int64_t done, int64_t) {
    auto* seen = static_cast<int64_t*>(context);
    *seen = done;
    return 1;
}

TEST(StreamCApi, ProgressMayStopAStreamAndAStreamMayBeFreedAnywhere) {
    // 70000 bytes reach past the first progress step of 65536, so there is a report to stop at
    // before the data ends.
    const Bytes data = pattern(70000, 7);
    int64_t seen = 0;
    zubrix_progress progress{stopAfterFirst, &seen};
    zubrix_options options{2, 1, 1 << 16, 0};
    zubrix_stream* s = nullptr;
    ASSERT_EQ(zubrix_compressor_create(&s, 0, &options, &progress), ZUBRIX_OK);
    EXPECT_EQ(stream(s, data, 50000, 1000).code, ZUBRIX_ERROR_STOPPED);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(seen % 65536, 0);
    zubrix_stream_free(s);

    // Freed in the middle of a segment, and with segments in flight.
    for (int threads : {1, 4}) {
        zubrix_options some{threads, 1, 1 << 14, 0};
        ASSERT_EQ(zubrix_compressor_create(&s, 0, &some, nullptr), ZUBRIX_OK);
        // RUN never finishes the archive: four segments of 16384 have been filled and 4464 bytes
        // wait in a fifth when the stream is freed.
        EXPECT_EQ(stream(s, data, 1 << 15, 10, ZUBRIX_RUN).code, ZUBRIX_OK);
        zubrix_stream_free(s);
    }
}

}  // namespace
