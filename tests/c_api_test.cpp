// The C interface: the same archives as the C++ one, buffers that are too
// small, every code with its text, the version, and a progress function
// that stops a run (which leaves no output file behind).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "zubrix/zubrix.h"
#include "zubrix/zubrix_c.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The same size and seed give the same bytes on each run, since x is an unsigned generator that
// wraps modulo 2^32. Tests can therefore compare archives byte for byte.
Bytes pattern(std::size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        // The top bits of x are used below: x >> 28 is 0 to 15, so even positions hold 'a' to 'p',
        // while odd positions take a full byte, 0 to 255.
        x = x * 1664525u + 1013904223u;
        // Half text-like, half noise, so that both kinds of bits are coded.
        data[i] = i % 2 == 0 ? static_cast<uint8_t>('a' + (x >> 28)) : static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Compresses through the C call into a buffer of the bound's size, then cuts it to the size
// reported. The check is EXPECT because ASSERT needs a function that returns void, so callers go
// on with whatever size was set.
Bytes compressedInC(const Bytes& data, int digit) {
    Bytes archive(zubrix_compress_bound(data.size()));
    std::size_t size = 0;
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, digit, nullptr, nullptr),
              ZUBRIX_OK);
    archive.resize(size);
    return archive;
}

TEST(CApi, BufferRoundTripsGiveTheArchivesOfTheCppInterface) {
    // An empty input must work too, although data() of an empty vector may be null. With 70000
    // bytes the run goes past the 65536 at which the first progress report comes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes data = pattern(size, 3);
        Bytes archive = compressedInC(data, 1);
        Bytes expected;
        ASSERT_TRUE(zubrix::compress(data, expected, 1));
        EXPECT_EQ(archive, expected);
        EXPECT_LE(archive.size(), zubrix_compress_bound(size));
        EXPECT_EQ(zubrix_decompressed_size(archive.data(), archive.size()), static_cast<int64_t>(size));

        // One byte of room to spare keeps the buffer's capacity from passing for the restored
        // size, and gives size 0 a buffer that is not empty.
        Bytes restored(size + 1);
        // 99 is none of the sizes tried, so the comparison below fails if the call leaves the
        // variable as it was, even for an empty input.
        std::size_t restoredSize = 99;
        ASSERT_EQ(zubrix_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &restoredSize,
                                    nullptr,
                                    nullptr),
                  ZUBRIX_OK);
        restored.resize(restoredSize);
        EXPECT_EQ(restored, data);
    }
}

TEST(CApi, OptionsChooseTheSegmentedFormAsInTheCppInterface) {
    Bytes data = pattern(50000, 8);
    // The 20000 matches segmentSize in cppOptions below. The leading 2 has no counterpart there,
    // so the equal bytes also show that it does not change the archive.
    zubrix_options options{2, 0, 20000, 0};
    Bytes archive(200000);
    std::size_t size = 0;
    ASSERT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, 1, &options, nullptr),
              ZUBRIX_OK);
    archive.resize(size);
    zubrix::Options cppOptions;
    cppOptions.segmentSize = 20000;
    Bytes expected;
    ASSERT_TRUE(zubrix::compress(data, expected, 1, cppOptions));
    EXPECT_EQ(archive, expected);
    // -1 here does not mean a broken archive: the same bytes are decoded below. A caller must be
    // ready for a valid archive whose size is not known in advance.
    EXPECT_EQ(zubrix_decompressed_size(archive.data(), archive.size()), -1);

    // The size comes at the end of this form: a small buffer learns it after decoding.
    Bytes restored(data.size() - 1);
    EXPECT_EQ(zubrix_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &size, nullptr,
                                nullptr),
              ZUBRIX_ERROR_OUTPUT_TOO_SMALL);
    // The failed call still reports the full 50000, one more than the buffer held, so a second
    // call with that much room can succeed.
    EXPECT_EQ(size, data.size());
    restored.resize(data.size());
    ASSERT_EQ(zubrix_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &size, nullptr,
                                nullptr),
              ZUBRIX_OK);
    EXPECT_EQ(restored, data);
    // Flips the lowest bit of the middle byte. How the damage shows depends on what that byte
    // holds, hence the three codes accepted below; success is not among them.
    archive[archive.size() / 2] ^= 1;
    int damaged = zubrix_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &size, nullptr,
                                    nullptr);
    EXPECT_TRUE(damaged == ZUBRIX_ERROR_CHECKSUM_MISMATCH || damaged == ZUBRIX_ERROR_DAMAGED_ARCHIVE ||
                damaged == ZUBRIX_ERROR_ARCHIVE)
        << zubrix_error_message(damaged);

    // 2^40 bytes is far beyond the largest segment, so the call must refuse the option itself. The
    // data is still only 50000 bytes long.
    options.segment_size = uint64_t{1} << 40;
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, 1, &options, nullptr),
              ZUBRIX_ERROR_BAD_SEGMENT_SIZE);
}

TEST(CApi, TooSmallBuffersSayTheSizeTheyNeed) {
    Bytes data = pattern(5000, 4);
    Bytes archive = compressedInC(data, 0);
    // One byte short is the tightest failing case: it catches a limit check that is off by one.
    Bytes small(archive.size() - 1);
    std::size_t size = 0;
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), small.data(), small.size(), &size, 0, nullptr, nullptr),
              ZUBRIX_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(size, archive.size());
    EXPECT_EQ(zubrix_decompress(archive.data(), archive.size(), small.data(), data.size() - 1, &size, nullptr, nullptr),
              ZUBRIX_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(size, data.size());
    // A null buffer with capacity 0 counts as a buffer that is too small, not as a bad argument.
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), nullptr, 0, &size, 0, nullptr, nullptr),
              ZUBRIX_ERROR_OUTPUT_TOO_SMALL);
}

TEST(CApi, FailuresComeBackAsCodes) {
    Bytes data = pattern(3000, 5);
    Bytes archive = compressedInC(data, 0);
    Bytes out(100000);
    std::size_t size = 7;
    // The last field is the memory limit, 1 << 20 = 1048576 bytes. Even digit 0 needs more than
    // that, so the run has to be refused.
    const zubrix_options tooLittle = {0, 0, 0, 1 << 20};
    // The calls run while the table is being filled, in the order of its rows, and share out and
    // size. Only the codes are kept, so one wrong code does not keep the other calls from running.
    struct Case {
        const char* name;
        // For the last two rows this is no code from a run: a comparison is turned into ZUBRIX_OK
        // when it holds and -1 when it does not. The bound must be 0 for 0x7FFFFFFF bytes, one
        // more than the largest size it would be asked for in the segment limit.
        int code;
        int expected;
    } cases[] = {
        {"digit 10", zubrix_compress(data.data(), data.size(), out.data(), out.size(), &size, 10, nullptr, nullptr),
         ZUBRIX_ERROR_BAD_MEMORY_OPTION},
        {"null data", zubrix_compress(nullptr, 5, out.data(), out.size(), &size, 0, nullptr, nullptr),
         ZUBRIX_ERROR_BAD_ARGUMENT},
        {"null size", zubrix_compress(data.data(), data.size(), out.data(), out.size(), nullptr, 0, nullptr, nullptr),
         ZUBRIX_ERROR_BAD_ARGUMENT},
        {"no archive", zubrix_decompress(data.data(), data.size(), out.data(), out.size(), &size, nullptr, nullptr),
         ZUBRIX_ERROR_NOT_ARCHIVE},
        {"cut archive", zubrix_decompress(archive.data(), archive.size() - 3, out.data(), out.size(), &size, nullptr, nullptr),
         ZUBRIX_ERROR_ARCHIVE},
        {"1 MiB for a model of 7", zubrix_compress(data.data(), data.size(), out.data(), out.size(), &size, 0, &tooLittle, nullptr),
         ZUBRIX_ERROR_MEMORY_LIMIT},
        {"bound of 2^31 - 1", zubrix_compress_bound(0x7FFFFFFF) == 0 ? ZUBRIX_OK : -1, ZUBRIX_OK},
        {"size of no archive", zubrix_decompressed_size("kZb", 3) == -1 ? ZUBRIX_OK : -1, ZUBRIX_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;

    std::set<std::string> texts;
    // Walks the codes as one unbroken range. A code added after ZUBRIX_ERROR_UNEXPECTED_END is not
    // covered until this end is moved.
    for (int code = ZUBRIX_ERROR_OPEN; code <= ZUBRIX_ERROR_UNEXPECTED_END; ++code) texts.insert(zubrix_error_message(code));
    // The set drops duplicates, so the count matches the last code only if the codes start at 1
    // and no two share a text.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(ZUBRIX_ERROR_UNEXPECTED_END));
    EXPECT_EQ(texts.count(""), 0u);
    EXPECT_STREQ(zubrix_error_message(ZUBRIX_ERROR_NOT_ARCHIVE), "Not a zubrix file");
    EXPECT_STREQ(zubrix_error_message(ZUBRIX_OK), "");
    // A number outside the codes gives a fallback text, so callers may print the result without
    // checking the code first.
    EXPECT_STREQ(zubrix_error_message(1000), "unknown error");
}

TEST(CApi, VersionAgreesWithTheMacrosAndTheBuild) {
    // The macros are fixed when this test is compiled, so a difference means that the header and
    // the code behind the functions do not belong together.
    EXPECT_STREQ(zubrix_version_string(), ZUBRIX_VERSION_STRING);
    EXPECT_STREQ(zubrix_version_string(), ZUBRIX_VERSION);
    EXPECT_EQ(zubrix_version_number(), static_cast<unsigned>(ZUBRIX_VERSION_NUMBER));
    EXPECT_EQ(std::to_string(ZUBRIX_VERSION_MAJOR) + "." + std::to_string(ZUBRIX_VERSION_MINOR) + "." +
                  std::to_string(ZUBRIX_VERSION_PATCH),
              ZUBRIX_VERSION);
    EXPECT_EQ(zubrix_memory_mb(9), 1540);
    // Outside the digits the answer is 0 rather than an error code.
    EXPECT_EQ(zubrix_memory_mb(-1), 0);
}

// Records the reports and asks to stop at the report numbered stopAt (0: never).
struct Stopper {
    int stopAt = 0;
    std::vector<int64_t> done;
    // Static, because the C interface takes a plain function pointer; the object comes back
    // through context, which must outlive the run.
    static int report(void* context, int64_t done, int64_t) {
        auto* self = static_cast<Stopper*>(context);
        self->done.push_back(done);
        // The current report is already in done, so stopAt 1 stops at the first one. The count is
        // at least 1 here, so a stopAt of 0 never matches. A nonzero result asks for the stop.
        return static_cast<int>(self->done.size()) == self->stopAt;
    }
};

TEST(CApi, AProgressFunctionStopsBufferRuns) {
    Bytes data = pattern(200000, 6);
    Bytes archive(zubrix_compress_bound(data.size())), restored(data.size());
    // Starts at 1 so that the 0 expected after the stopped run must have been written by the call.
    std::size_t size = 1;
    Stopper stopper{1, {}};
    zubrix_progress progress{&Stopper::report, &stopper};
    EXPECT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, 0, nullptr, &progress),
              ZUBRIX_ERROR_STOPPED);
    // Exactly one entry: after the request to stop, no further report may come.
    EXPECT_EQ(stopper.done, std::vector<int64_t>{65536});
    EXPECT_EQ(size, 0u);

    Stopper counting;
    progress.context = &counting;
    // This run must succeed before the test goes on, since its archive and size feed the
    // decompression below.
    ASSERT_EQ(zubrix_compress(data.data(), data.size(), archive.data(), archive.size(), &size, 0, nullptr, &progress),
              ZUBRIX_OK);
    // A report comes every 65536 bytes and one more at the end: 3 * 65536 = 196608, then the full
    // 200000.
    EXPECT_EQ(counting.done, (std::vector<int64_t>{65536, 131072, 196608, 200000}));

    Stopper second{2, {}};
    progress.context = &second;
    EXPECT_EQ(zubrix_decompress(archive.data(), size, restored.data(), restored.size(), &size, nullptr, &progress),
              ZUBRIX_ERROR_STOPPED);
    EXPECT_EQ(second.done, (std::vector<int64_t>{65536, 131072}));
}

class CApiFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // directories.
        dir_ = fs::path(::testing::TempDir()) /
               ("zubrix-c-api-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a directory left by a run that broke off could still
        // hold files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Bytes data = pattern(150000, 7);
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file before the test opens it.
        std::ofstream(path("in"), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns a new string. The c_str() pointers taken from it in the tests stay valid until the
    // end of the full expression, which covers the call they are passed to.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(CApiFiles, FileRunsRoundTripAndAStoppedOneLeavesNoOutput) {
    ASSERT_EQ(zubrix_compress_file(path("in").c_str(), path("in.zbx").c_str(), 2, nullptr, nullptr), ZUBRIX_OK);
    ASSERT_EQ(zubrix_decompress_file(path("in.zbx").c_str(), path("out").c_str(), nullptr, nullptr), ZUBRIX_OK);
    EXPECT_EQ(fs::file_size(path("out")), 150000u);

    // The input of 150000 bytes is long enough for a second report, so the stop comes when the run
    // is well under way.
    Stopper stopper{2, {}};
    zubrix_progress progress{&Stopper::report, &stopper};
    EXPECT_EQ(zubrix_compress_file(path("in").c_str(), path("stopped.zbx").c_str(), 2, nullptr, &progress),
              ZUBRIX_ERROR_STOPPED);
    EXPECT_FALSE(fs::exists(path("stopped.zbx")));
    // The stop depends on the length of done. With the two old entries left in, the next report
    // would be the third, never equal to 2, and the run would finish.
    stopper.done.clear();
    EXPECT_EQ(zubrix_decompress_file(path("in.zbx").c_str(), path("stopped").c_str(), nullptr, &progress),
              ZUBRIX_ERROR_STOPPED);
    EXPECT_FALSE(fs::exists(path("stopped")));
}

TEST_F(CApiFiles, FileFailuresSetErrno) {
    // Cleared first, so that ENOENT below can only come from the call and not from something
    // earlier.
    errno = 0;
    EXPECT_EQ(zubrix_compress_file(path("missing").c_str(), path("out").c_str(), 0, nullptr, nullptr), ZUBRIX_ERROR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    // A missing input must be noticed without leaving an empty output behind.
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_EQ(zubrix_decompress_file(path("in").c_str(), path("out").c_str(), nullptr, nullptr), ZUBRIX_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(zubrix_compress_file(path("in").c_str(), path("in").c_str(), 0, nullptr, nullptr), ZUBRIX_ERROR_SAME_FILE);
    EXPECT_EQ(zubrix_compress_file(nullptr, path("out").c_str(), 0, nullptr, nullptr), ZUBRIX_ERROR_BAD_ARGUMENT);
}

}  // namespace
