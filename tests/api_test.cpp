// The public library interface: archives identical to the program's over
// every kind of input and output, each failure with its status and text,
// progress reports, and independent models in one process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "progress_reports.h"
#include "zubrix/zubrix.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Text-like data that the model neither finds trivial nor random.
Bytes sampleText(std::size_t size, uint32_t seed = 1) {
    // The index in the loop below is taken modulo 12, the number of entries here, so a word added
    // or removed means changing that 12 as well.
    static const char* const words[] = {"the ", "model ", "mixes ", "seven ", "predictions ", "of ",
                                        "every ", "bit, ", "and ", "codes ", "it.\n", "Block "};
    Bytes data;
    uint32_t x = seed;
    while (data.size() < size) {
        // A linear congruential step modulo 2^32. The low bits of such a sequence repeat after
        // short periods, so the word is picked from bit 16 upwards. With seed 1 the first x is
        // 1103527590; shifted right by 16 that is 16838, and 16838 % 12 = 2 picks "mixes ". Equal
        // size and seed give equal bytes, which lets tests rebuild the expected data instead of
        // keeping it.
        x = x * 1103515245u + 12345u;
        // The size test inside the copying loop cuts the last word short, so the result has
        // exactly `size` bytes and a size of 0 gives an empty vector.
        for (const char* w = words[(x >> 16) % 12]; *w != 0 && data.size() < size; ++w) data.push_back(*w);
    }
    return data;
}

// Bytes the model cannot predict: their archive is a little larger than they are.
Bytes noise(std::size_t size) {
    Bytes data(size);
    uint32_t x = 99;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        // Takes the top 8 of the 32 bits, the ones with the longest period in this kind of
        // generator.
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A path that cannot be opened reads as empty, because the iterator over a closed file buffer is
// at its end from the start. A missing archive therefore shows up as a failed comparison with the
// expected bytes, not as an exception.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file in place instead of replacing it, so a hard link to it keeps naming
// the same file. The stream's destructor flushes and closes before the return, so the next call
// can already read the content.
void writeFile(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Gives each test a directory of its own. The name joins process id and test name, so test
// programs running side by side do not meet in one directory.
class ApiFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("zubrix-api-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left behind by an earlier process with the same id and test would bring old
        // files along, and tests here check that an output does not exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // GoogleTest also calls this after a failed ASSERT has left the test body early, so the
    // directory goes away on that path too.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string& name) const { return dir_ / name; }

    // Runs the program; returns its exit status and what it printed on standard output.
    int runProgram(const std::string& args, std::string* printed = nullptr) const {
        // The output file lies in the test's own directory under the name "program.stdout", which
        // a test must not use for its own files. Standard error is sent to it as well, so
        // `printed` also receives error messages.
        fs::path out = path("program.stdout");
        std::string command = std::string("'") + ZUBRIX_PROGRAM + "' " + args + " > '" + out.string() + "' 2>&1";
        int status = std::system(command.c_str());
        if (printed != nullptr) *printed = asString(readFile(out));
        // std::system() reports the status of the shell, which passes on the exit code of the
        // program. Anything other than a normal exit of the shell gives -1, a value no exit code
        // can have.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path dir_;
};

// A stream buffer over memory that cannot seek, as a pipe.
class PipeBuffer : public std::streambuf {
public:
    explicit PipeBuffer(Bytes data) : data_(std::move(data)) {
        // The get area points straight into data_, so it is set up after the move into the member,
        // and data_ must not change afterwards. Nothing else is overridden: the base class reports
        // the end once the area is read, and refuses each seek, which is what makes this a pipe.
        char* p = reinterpret_cast<char*>(data_.data());
        setg(p, p, p + data_.size());
    }

private:
    Bytes data_;
};

// A sink that cannot seek, that accepts `capacity` bytes and then refuses.
class SinkBuffer : public std::streambuf {
public:
    // No put area is ever set, so each written byte arrives through overflow() and the capacity is
    // kept to the byte. The default SIZE_MAX stands for no limit.
    explicit SinkBuffer(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}
    Bytes bytes;

protected:
    int_type overflow(int_type c) override {
        // Returning eof is how a stream buffer reports a refused byte; the ostream above it then
        // sets badbit.
        if (traits_type::eq_int_type(c, traits_type::eof()) || bytes.size() >= capacity_) return traits_type::eof();
        bytes.push_back(static_cast<uint8_t>(c));
        // The byte arrives as an unsigned value, so 0xFF is 255 here and cannot be mistaken for
        // eof.
        return c;
    }

private:
    std::size_t capacity_;
};

// Hands out data as a pipe does, then throws on the next read.
class BrokenSource : public PipeBuffer {
public:
    using PipeBuffer::PipeBuffer;

protected:
    // Reached when the get area set up by PipeBuffer is used up, so the given data is delivered in
    // full first. The failure then comes as an exception from the buffer, in contrast to a plain
    // end of data.
    int_type underflow() override { throw std::runtime_error("device gone"); }
};

// Seekable, claims `claimed` bytes when asked for its end, and delivers data.
class MisleadingSource : public std::streambuf {
public:
    // Size and content are independent: `claimed` only answers the question for the end, while
    // reading stops after the real data. A claim of 10 over 100000 bytes plays a file that grew
    // after it was measured.
    MisleadingSource(Bytes data, int64_t claimed) : data_(std::move(data)), claimed_(claimed) {
        char* p = reinterpret_cast<char*>(data_.data());
        setg(p, p, p + data_.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // Answers without moving the read position, so a caller that measures by seeking to the
        // end still reads from where it was.
        if (dir == std::ios_base::end) return pos_type(claimed_ + off);
        if (dir == std::ios_base::cur && off == 0) return pos_type(gptr() - eback());
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        // Accepts a return to the current position, the step that follows a measurement, and
        // refuses any real move.
        if (pos != pos_type(gptr() - eback())) return pos_type(off_type(-1));
        return pos;
    }

private:
    Bytes data_;
    int64_t claimed_;
};

Bytes compressed(const Bytes& data, int digit) {
    Bytes archive;
    zubrix::Result result = zubrix::compress(data, archive, digit);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. On failure the caller carries on with whatever archive holds.
    EXPECT_TRUE(result.ok()) << zubrix::message(result);
    return archive;
}

// The archive written by the command line program is the reference, and each library form must
// match it byte for byte: memory, seekable streams, pipes and files, then the same with 1, 2 and 3
// threads. After that the reference is decompressed through memory, streams and files. The 70000
// byte cases are 4464 bytes longer than one 64 KiB block.
TEST_F(ApiFiles, EveryFormWritesTheProgramsArchive) {
    struct Case {
        std::size_t size;
        int digit;
    };
    // Empty, within one block, over a block boundary; digit 9 only small.
    for (Case c : {Case{0, 5}, Case{1000, 9}, Case{70000, 0}, Case{70000, 3}}) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " digit " + std::to_string(c.digit));
        Bytes data = sampleText(c.size);
        writeFile(path("in"), data);
        ASSERT_EQ(runProgram(std::to_string(c.digit) + " '" + path("in").string() + "' '" + path("program.zbx").string() + "'"), 0);
        Bytes expected = readFile(path("program.zbx"));

        Bytes fromMemory;
        zubrix::Result memory = zubrix::compress(data.data(), data.size(), fromMemory, c.digit);
        ASSERT_TRUE(memory.ok()) << zubrix::message(memory);
        EXPECT_EQ(fromMemory, expected);
        EXPECT_EQ(memory.bytesIn, static_cast<int64_t>(c.size));
        EXPECT_EQ(memory.bytesOut, static_cast<int64_t>(expected.size()));
        EXPECT_EQ(memory.memoryDigit, c.digit);

        std::istringstream streamIn(asString(data));
        std::ostringstream streamOut;
        ASSERT_TRUE(zubrix::compress(streamIn, streamOut, c.digit).ok());
        EXPECT_EQ(asBytes(streamOut.str()), expected);

        // Neither side can seek here, so the input length cannot be asked for in advance and
        // nothing already written can be changed later. The bytes must match all the same.
        PipeBuffer pipeIn(data);
        SinkBuffer pipeOut;
        std::istream pipeStreamIn(&pipeIn);
        std::ostream pipeStreamOut(&pipeOut);
        ASSERT_TRUE(zubrix::compress(pipeStreamIn, pipeStreamOut, c.digit).ok());
        EXPECT_EQ(pipeOut.bytes, expected);

        zubrix::Result file = zubrix::compressFile(path("in").c_str(), path("api.zbx").c_str(), c.digit);
        ASSERT_TRUE(file.ok()) << zubrix::message(file);
        EXPECT_EQ(readFile(path("api.zbx")), expected);

        // Options::threads changes how the work is spread, never the archive.
        for (int threads : {1, 2, 3}) {
            zubrix::Options options;
            options.threads = threads;
            Bytes threaded;
            ASSERT_TRUE(zubrix::compress(data, threaded, c.digit, options).ok());
            EXPECT_EQ(threaded, expected) << threads << " threads";
            std::istringstream threadedIn(asString(data));
            std::ostringstream threadedOut;
            ASSERT_TRUE(zubrix::compress(threadedIn, threadedOut, c.digit, options).ok());
            EXPECT_EQ(asBytes(threadedOut.str()), expected) << threads << " threads";
            ASSERT_TRUE(zubrix::compressFile(path("in").c_str(), path("t.zbx").c_str(), c.digit, options).ok());
            EXPECT_EQ(readFile(path("t.zbx")), expected) << threads << " threads";
        }

        Bytes restored;
        zubrix::Result back = zubrix::decompress(expected, restored);
        ASSERT_TRUE(back.ok()) << zubrix::message(back);
        EXPECT_EQ(restored, data);
        // For empty input the archive has 14 bytes, but the reader counts 8, the length of the
        // header: with a size of 0 it is done before the six bytes of the empty block. In the
        // other cases the whole archive counts as read.
        EXPECT_EQ(back.bytesIn, static_cast<int64_t>(c.size == 0 ? 8 : expected.size()));
        EXPECT_EQ(back.memoryDigit, c.digit);

        std::istringstream archiveIn(asString(expected));
        std::ostringstream restoredOut;
        ASSERT_TRUE(zubrix::decompress(archiveIn, restoredOut).ok());
        EXPECT_EQ(asBytes(restoredOut.str()), data);

        ASSERT_TRUE(zubrix::decompressFile(path("api.zbx").c_str(), path("restored").c_str()).ok());
        EXPECT_EQ(readFile(path("restored")), data);
    }
}

TEST(Api, EmptyInputGivesHeaderAndOneEmptyBlock) {
    Bytes archive = compressed({}, 5);
    // The first eight bytes are the header: "kZa", the digit '5' as a character (0x35) and four
    // size bytes, here zero. The remaining six are the empty block.
    EXPECT_EQ(archive, (Bytes{0x6B, 0x5A, 0x61, 0x35, 0, 0, 0, 0, 0x80, 0x10, 0, 0, 0, 0}));
}

TEST(Api, StreamsAreUsedFromTheirCurrentPosition) {
    Bytes data = sampleText(5000);
    // The extra text has 4 bytes, matching the seekg(4) below. A library that measured or read
    // from position 0 would take them in as data and give another archive.
    std::istringstream in("skip" + asString(data));
    in.seekg(4);
    std::ostringstream out;
    // Leaves the write position at 6, so the archive has to begin there, and any later change to
    // its header must count from there and not from 0.
    out << "prefix";
    ASSERT_TRUE(zubrix::compress(in, out, 2).ok());
    EXPECT_EQ(out.str(), "prefix" + asString(compressed(data, 2)));

    std::istringstream archive("xx" + asString(compressed(data, 2)));
    archive.seekg(2);
    std::ostringstream restored;
    ASSERT_TRUE(zubrix::decompress(archive, restored).ok());
    EXPECT_EQ(restored.str(), asString(data));
}

// The table follows the header from front to back: tag, digit, size. The characters ':' and '/'
// are the neighbours of '9' and '0' in ASCII, so they test both edges of the digit range. Where a
// length is given explicitly, it keeps the zero bytes that would otherwise end the string.
TEST(Api, BadHeadersGiveTheProgramsMessagesAndWriteNothing) {
    struct Case {
        std::string archive;
        zubrix::Status status;
        const char* text;
    };
    const Case cases[] = {
        {"", zubrix::Status::notArchive, "Not a zubrix file"},
        {"kY", zubrix::Status::notArchive, "Not a zubrix file"},
        {std::string("kZb5\0\0\0\0", 8), zubrix::Status::notArchive, "Not a zubrix file"},
        {"kZa", zubrix::Status::badMemoryOption, "Bad memory option (not 0..9)"},
        {std::string("kZa:\0\0\0\0", 8), zubrix::Status::badMemoryOption, "Bad memory option (not 0..9)"},
        {std::string("kZa/\0\0\0\0", 8), zubrix::Status::badMemoryOption, "Bad memory option (not 0..9)"},
        {std::string("kZa5\0\0\0", 7), zubrix::Status::badFileSize, "Bad file size"},
        {"kZa5\x80\0\0\0", zubrix::Status::badFileSize, "Bad file size"},
        {"kZa5\xFF\xFF\xFF\xFF", zubrix::Status::badFileSize, "Bad file size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("archive of " + std::to_string(c.archive.size()) + " bytes");
        // Starts with content, so that finding it empty afterwards proves the call cleared it. A
        // refused digit in compress() behaves differently and leaves its output vector as it was.
        Bytes restored{1, 2, 3};
        zubrix::Result memory = zubrix::decompress(asBytes(c.archive), restored);
        EXPECT_EQ(memory.status, c.status);
        EXPECT_EQ(zubrix::message(memory), c.text);
        EXPECT_TRUE(restored.empty());

        std::istringstream in(c.archive);
        std::ostringstream out;
        EXPECT_EQ(zubrix::decompress(in, out).status, c.status);
        EXPECT_TRUE(out.str().empty());
    }
}

TEST_F(ApiFiles, DamagedArchiveReportsTheProgramsArchiveError) {
    Bytes archive = compressed(sampleText(20000), 1);
    // One cut removes just the last byte, the other keeps 20 bytes, which is the 8 byte header and
    // a short piece of the first block.
    for (std::size_t keep : {archive.size() - 1, std::size_t{20}}) {
        SCOPED_TRACE("cut to " + std::to_string(keep));
        Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(keep));
        Bytes restored;
        zubrix::Result result = zubrix::decompress(cut, restored);
        ASSERT_EQ(result.status, zubrix::Status::archiveError);

        writeFile(path("cut.zbx"), cut);
        std::string printed;
        EXPECT_EQ(runProgram("d '" + path("cut.zbx").string() + "' '" + path("out").string() + "'", &printed), 1);
        // The program must print exactly the library's text and a line end, nothing before it, as
        // runProgram() collects both output streams.
        EXPECT_EQ(printed, zubrix::message(result) + "\n");
        char expected[96];
        // Ties the message to the fields of the result: state in hexadecimal, count in decimal,
        // then the position in the archive.
        std::snprintf(expected, sizeof expected, "Archive error: x=%X n=%d at %ld", result.state, result.count,
                      static_cast<long>(result.position));
        EXPECT_EQ(zubrix::message(result), expected);
    }
}

TEST(Api, MemoryDigitOutsideZeroToNineIsRefusedBeforeAnyOutput) {
    Bytes data = sampleText(100);
    // The last value is the character '5', which is 53 as a number. A caller who passes the
    // character from a command line instead of its value is refused like any other digit out of
    // range.
    for (int digit : {-1, 10, int{'5'}}) {
        Bytes archive{7};
        zubrix::Result result = zubrix::compress(data, archive, digit);
        EXPECT_EQ(result.status, zubrix::Status::badMemoryOption);
        EXPECT_EQ(zubrix::message(result), "Bad memory option (not 0..9)");
        // The old content survives, so the digit is checked before the output vector is cleared.
        EXPECT_EQ(archive, Bytes{7});
        std::istringstream in(asString(data));
        std::ostringstream out;
        EXPECT_EQ(zubrix::compress(in, out, digit).status, zubrix::Status::badMemoryOption);
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(Api, StreamsThatAreNotGoodAtTheStartAreOpenFailures) {
    std::ifstream missing("/nonexistent/zubrix/input", std::ios::binary);
    std::ostringstream out;
    zubrix::Result result = zubrix::compress(missing, out, 1);
    EXPECT_EQ(result.status, zubrix::Status::openFailed);
    EXPECT_EQ(result.side, zubrix::Side::input);
    EXPECT_EQ(zubrix::message(result), "cannot open");
    EXPECT_EQ(zubrix::decompress(missing, out).side, zubrix::Side::input);

    std::istringstream in("data");
    std::ostringstream broken;
    // The input is good in both calls below, so the failure can come from the output alone. The
    // text "data" is no archive either, yet decompress() must answer openFailed: the streams are
    // checked before the header is judged.
    broken.setstate(std::ios::badbit);
    EXPECT_EQ(zubrix::compress(in, broken, 1).side, zubrix::Side::output);
    EXPECT_EQ(zubrix::decompress(in, broken).status, zubrix::Status::openFailed);
}

TEST(Api, FailingStreamBuffersAreReadAndWriteFailures) {
    BrokenSource source(sampleText(1000));
    std::istream in(&source);
    std::ostringstream out;
    zubrix::Result read = zubrix::compress(in, out, 0);
    EXPECT_EQ(read.status, zubrix::Status::readFailed);
    EXPECT_EQ(read.side, zubrix::Side::input);
    EXPECT_EQ(zubrix::message(read), "read error");

    // The first 64 KiB arrive, the next read fails in the middle of the blocks.
    Bytes data = noise(200000);
    Bytes archive = compressed(data, 0);
    // The archive of 200000 unpredictable bytes is longer than that, so 100000 bytes of it end
    // well before the last block. What follows them is an exception, and the result must be
    // readFailed and not the archiveError of a cut archive.
    BrokenSource archiveSource(Bytes(archive.begin(), archive.begin() + 100000));
    std::istream cutArchive(&archiveSource);
    EXPECT_EQ(zubrix::decompress(cutArchive, out).status, zubrix::Status::readFailed);

    // The first failed write ends the run: no more input is coded after it.
    std::istringstream good(asString(data));
    SinkBuffer sink(1000);
    std::ostream full(&sink);
    zubrix::Result write = zubrix::compress(good, full, 0);
    EXPECT_EQ(write.status, zubrix::Status::writeFailed);
    // Allows 131072 of the 200000 input bytes, since output may be collected for a while before
    // the first write reaches the sink. A run that ignored the failure would count all 200000 and
    // fail here.
    EXPECT_LE(write.bytesIn, 2 * 65536) << "coded on after the failed write";
    EXPECT_EQ(write.side, zubrix::Side::output);
    EXPECT_EQ(zubrix::message(write), "write error");

    std::istringstream archiveIn(asString(archive));
    SinkBuffer smallSink(1000);
    std::ostream smallOut(&smallSink);
    zubrix::Result restoring = zubrix::decompress(archiveIn, smallOut);
    EXPECT_EQ(restoring.status, zubrix::Status::writeFailed);
    EXPECT_LE(restoring.bytesOut, 2 * 65536) << "decoded on after the failed write";
}

// Every form checks that the archive ends where its last block ends.
TEST(Api, BytesAfterTheLastBlockAreAnArchiveError) {
    Bytes archive = compressed(sampleText(3000), 0);
    archive.push_back(0);
    char expected[64];
    // The reported position is the offset of the added byte, which equals the length of the
    // archive before push_back().
    std::snprintf(expected, sizeof expected, "Archive error: x=1000 n=0 at %zu", archive.size() - 1);
    Bytes restored;
    EXPECT_EQ(zubrix::message(zubrix::decompress(archive, restored)), expected);
    std::istringstream in(asString(archive));
    std::ostringstream out;
    EXPECT_EQ(zubrix::message(zubrix::decompress(in, out)), expected);
}

TEST(Api, InputsOf2GiBOrMoreAreTooBig) {
    // The claim is 2147483647 bytes, one less than 2 GiB, and is already refused. The source holds
    // 10 bytes, so the decision rests on the measured size and the test needs no large file.
    MisleadingSource huge(sampleText(10), int64_t{0x7FFFFFFF});
    std::istream in(&huge);
    std::ostringstream out;
    zubrix::Result result = zubrix::compress(in, out, 0);
    EXPECT_EQ(result.status, zubrix::Status::inputTooBig);
    EXPECT_EQ(zubrix::message(result), "input file too big");
    EXPECT_TRUE(out.str().empty());

    // Refused on its size alone: the buffer is never read.
    uint8_t byte = 0;
    Bytes archive;
    // The pointer leads to a single byte, so any read beyond it would leave the variable.
    EXPECT_EQ(zubrix::compress(&byte, 0x7FFFFFFF, archive, 0).status, zubrix::Status::inputTooBig);
    EXPECT_TRUE(archive.empty());
}

TEST(Api, InputLongerThanMeasuredGetsItsHeaderCorrectedOrIsReported) {
    // An archive over 64 KiB: the header has left the writer's buffer.
    Bytes data = noise(100000);
    // The source reports 10 bytes and delivers 100000. A stringstream can seek, so the size in the
    // header can be put right after the run, and the archive must then equal one made with the
    // true size known.
    MisleadingSource seekableOut(data, 10);
    std::istream in(&seekableOut);
    std::stringstream archive;
    ASSERT_TRUE(zubrix::compress(in, archive, 0).ok());
    EXPECT_EQ(asBytes(archive.str()), compressed(data, 0));

    MisleadingSource unseekableOut(data, 10);
    std::istream in2(&unseekableOut);
    // The same input into a sink that cannot seek: the header with the wrong size is out of reach,
    // so the run must end with sizeChanged instead of passing as a success.
    SinkBuffer sink;
    std::ostream out(&sink);
    zubrix::Result result = zubrix::compress(in2, out, 0);
    EXPECT_EQ(result.status, zubrix::Status::sizeChanged);
    EXPECT_EQ(zubrix::message(result), "input changed size while it was compressed");
}

TEST_F(ApiFiles, FileFormsReportOpenFailuresAndSameFileWithoutTouchingTheOutput) {
    writeFile(path("in"), sampleText(3000));
    writeFile(path("out"), asBytes("keep me"));
    fs::create_directory(path("dir"));
    // A second name for the same file. Comparing path strings would miss it, so the "in" to "link"
    // case demands a comparison of the files themselves.
    fs::create_hard_link(path("in"), path("link"));

    struct Case {
        std::string input, output;
        zubrix::Status status;
        zubrix::Side side;
        std::string text;
    };
    const Case cases[] = {
        {"missing", "out", zubrix::Status::openFailed, zubrix::Side::input, "No such file or directory"},
        {"dir", "out", zubrix::Status::openFailed, zubrix::Side::input, "Is a directory"},
        {"in", "link", zubrix::Status::sameFile, zubrix::Side::none, "input and output are the same file"},
        {"in", "in", zubrix::Status::sameFile, zubrix::Side::none, "input and output are the same file"},
        {"in", "no/such/dir", zubrix::Status::openFailed, zubrix::Side::output, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        for (bool compressing : {true, false}) {
            // For the decompressing turn "in" has to hold a valid archive, or its content could be
            // the reason for a failure. The rewrite happens in place, so "link" still names the
            // same file.
            if (!compressing && c.input == "in") writeFile(path("in"), compressed(sampleText(3000), 0));
            fs::path input = path(c.input), output = path(c.output);
            zubrix::Result result = compressing ? zubrix::compressFile(input.c_str(), output.c_str(), 0)
                                                : zubrix::decompressFile(input.c_str(), output.c_str());
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.side, c.side);
            EXPECT_EQ(zubrix::message(result), c.text);
            // Checked after each call, as "out" is the named output in some cases and a bystander
            // in the others. It must survive both.
            EXPECT_EQ(readFile(path("out")), asBytes("keep me"));
        }
    }

    writeFile(path("notarchive"), asBytes("hello"));
    EXPECT_EQ(zubrix::decompressFile(path("notarchive").c_str(), path("out").c_str()).status,
              zubrix::Status::notArchive);
    EXPECT_EQ(readFile(path("out")), asBytes("keep me"));
}

TEST_F(ApiFiles, FullDeviceIsAWriteFailureOfTheOutput) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // On Linux, writes to /dev/full fail with ENOSPC, while opening it works. That gives a real
    // system error number to follow from the write into systemError and the message.
    writeFile(path("in"), sampleText(100000));
    zubrix::Result result = zubrix::compressFile(path("in").c_str(), "/dev/full", 0);
    EXPECT_EQ(result.status, zubrix::Status::writeFailed);
    EXPECT_EQ(result.side, zubrix::Side::output);
    EXPECT_EQ(result.systemError, ENOSPC);
    EXPECT_EQ(zubrix::message(result), "No space left on device");
}

// Reports at every whole 64 KiB and one at the end, never two of the same.
TEST(Api, ProgressIsReportedAtEvery64KiBOfUncompressedDataAndAtTheEnd) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200000}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes data = sampleText(size);
        std::vector<int64_t> expected;
        for (int64_t at = 65536; at <= static_cast<int64_t>(size); at += 65536) expected.push_back(at);
        // Adds the end unless the loop has just added it: 65536 gives one report, while 200000
        // gives 65536, 131072, 196608 and 200000. Empty input still gets a single report of 0.
        if (size % 65536 != 0 || size == 0) expected.push_back(static_cast<int64_t>(size));

        ProgressReports packing;
        Bytes archive, restored;
        ASSERT_TRUE(zubrix::compress(data, archive, 0, {&ProgressReports::record, &packing}).ok());
        EXPECT_EQ(packing.done, expected);
        // Each report must carry the full uncompressed size as its total, from the first one on.
        EXPECT_EQ(packing.totals, std::vector<int64_t>(expected.size(), static_cast<int64_t>(size)));
        EXPECT_EQ(archive, compressed(data, 0));

        ProgressReports unpacking;
        ASSERT_TRUE(zubrix::decompress(archive, restored, {&ProgressReports::record, &unpacking}).ok());
        EXPECT_EQ(unpacking.done, expected);
        EXPECT_EQ(restored, data);
    }
}

// Progress context that ends a run at its second report, either through the flag or by an
// exception. With the 200000 bytes used below that is at 131072, so both a first report and
// unfinished data lie around the stop.
struct Stopper {
    std::atomic<bool> stop{false};
    int reports = 0;
    static void stopAtTheSecond(void* context, int64_t, int64_t) {
        auto* self = static_cast<Stopper*>(context);
        if (++self->reports == 2) self->stop = true;
    }
    static void throwAtTheSecond(void* context, int64_t, int64_t) {
        if (++static_cast<Stopper*>(context)->reports == 2) throw std::runtime_error("report failed");
    }
};

// A run stops at the progress step after the stop flag was set, and an
// exception from the report ends it as a result; in every form, the
// segmented one among them, and the file forms leave no output.
TEST_F(ApiFiles, StopFlagAndThrowingReportEndTheRunWithAResult) {
    Bytes data = sampleText(200000);
    Bytes archive = compressed(data, 0);
    writeFile(path("in"), data);
    writeFile(path("archive"), archive);
    struct Case {
        void (*report)(void*, int64_t, int64_t);
        zubrix::Status status;
        const char* text;
    };
    // The segmented form on the calling thread, in segments of 64 KiB.
    zubrix::Options segmented;
    segmented.threads = 1;
    // Cuts the 200000 bytes into three full segments and a last one of 3392, so the run has
    // further segments to go when it is stopped.
    segmented.segmentSize = 65536;
    Bytes segmentedArchive;
    ASSERT_TRUE(zubrix::compress(data, segmentedArchive, 0, segmented).ok());
    for (Case c : {Case{&Stopper::stopAtTheSecond, zubrix::Status::stopped, "stopped"},
                   Case{&Stopper::throwAtTheSecond, zubrix::Status::reportFailed, "the progress report failed"}}) {
        SCOPED_TRACE(c.text);
        for (int form = 0; form < 8; ++form) {
            Stopper stopper;
            // Both cases pass the flag, but the throwing one leaves it false, so only the
            // exception can end that run.
            zubrix::Progress progress{c.report, &stopper, &stopper.stop};
            Bytes out;
            // Even forms compress and odd ones decompress, so the parity picks the matching input.
            // A new form has to keep to this order, and the loop bound of 8 has to grow with it.
            std::istringstream in(asString(form % 2 == 0 ? data : archive));
            std::ostringstream streamOut;
            zubrix::Result result;
            switch (form) {
                case 0: result = zubrix::compress(data, out, 0, progress); break;
                case 1: result = zubrix::decompress(archive, out, progress); break;
                case 2: result = zubrix::compress(in, streamOut, 0, progress); break;
                case 3: result = zubrix::decompress(in, streamOut, progress); break;
                case 4: result = zubrix::compressFile(path("in").c_str(), path("out").c_str(), 0, progress); break;
                case 5: result = zubrix::decompressFile(path("archive").c_str(), path("out").c_str(), progress); break;
                case 6: result = zubrix::compress(data, out, 0, segmented, progress); break;
                case 7: result = zubrix::decompress(segmentedArchive, out, segmented, progress); break;
            }
            EXPECT_EQ(result.status, c.status) << "form " << form;
            EXPECT_EQ(zubrix::message(result), c.text);
            // Exactly 2: the run got as far as the second report, and no third one came after the
            // stop, not even a final one.
            EXPECT_EQ(stopper.reports, 2) << "form " << form;
            EXPECT_FALSE(fs::exists(path("out"))) << "form " << form;
        }
    }
    // A flag set before the call, without a report: stopped at the first step.
    std::atomic<bool> stop{true};
    Bytes out;
    zubrix::Progress progress;
    progress.stop = &stop;
    zubrix::Result result = zubrix::compress(data, out, 0, progress);
    EXPECT_EQ(result.status, zubrix::Status::stopped);
    // The flag is looked at when a progress step is due, not at the start, so 64 KiB are coded
    // even though it was set beforehand.
    EXPECT_EQ(result.bytesIn, 65536);
}

// The file forms name their temporary file while it exists, in the
// output's directory, and replace the output only at the end.
TEST_F(ApiFiles, FileFormsNameTheirTemporaryOutput) {
    struct Seen {
        std::vector<std::string> names;
        static void note(void* context, const char* name) {
            // The callback gets the name once the temporary file exists and a null pointer once it
            // is gone. The name is copied into a string here, so nothing depends on how long the
            // pointer stays valid.
            static_cast<Seen*>(context)->names.push_back(name != nullptr ? name : "(gone)");
        }
    };
    writeFile(path("in"), sampleText(3000));
    writeFile(path("out"), asBytes("old"));
    Seen seen;
    zubrix::Progress progress;
    progress.context = &seen;
    progress.temporaryOutput = &Seen::note;
    ASSERT_TRUE(zubrix::compressFile(path("in").c_str(), path("out").c_str(), 0, progress).ok());
    ASSERT_EQ(seen.names.size(), 2u);
    EXPECT_EQ(fs::path(seen.names[0]).parent_path(), path("out").parent_path());
    EXPECT_EQ(seen.names[1], "(gone)");
    EXPECT_EQ(readFile(path("out")), compressed(sampleText(3000), 0));
    // Drops the two entries of the first run, so that any call for /dev/null would be seen.
    seen.names.clear();
    ASSERT_TRUE(zubrix::compressFile(path("in").c_str(), "/dev/null", 0, progress).ok());
    EXPECT_TRUE(seen.names.empty()) << "a device is written directly";
}

// The file forms end at 100% too; a run that fails never reports its end.
TEST_F(ApiFiles, ProgressOfTheFileFormsEndsAtTheTotalOnlyOnSuccess) {
    // With 100000 bytes the end does not fall on a multiple of 64 KiB, so the final report can be
    // told apart from the regular ones.
    Bytes data = sampleText(100000, 5);
    writeFile(path("in"), data);
    ProgressReports packing, unpacking;
    ASSERT_TRUE(
        zubrix::compressFile(path("in").c_str(), path("in.zbx").c_str(), 1, {&ProgressReports::record, &packing}));
    ASSERT_TRUE(
        zubrix::decompressFile(path("in.zbx").c_str(), path("out").c_str(), {&ProgressReports::record, &unpacking}));
    EXPECT_EQ(packing.done, (std::vector<int64_t>{65536, 100000}));
    EXPECT_EQ(unpacking.done, (std::vector<int64_t>{65536, 100000}));

    Bytes archive = readFile(path("in.zbx"));
    archive.resize(archive.size() - 10);
    ProgressReports cut;
    Bytes restored;
    EXPECT_EQ(zubrix::decompress(archive, restored, {&ProgressReports::record, &cut}).status,
              zubrix::Status::archiveError);
    // 65536 may still have been reported before the damage was found. The total must not be, or a
    // caller would show a failed run as complete.
    EXPECT_EQ(std::count(cut.done.begin(), cut.done.end(), 100000), 0);
}

// A second model, made and used inside the first one's progress report,
// while the first is in the middle of its run.
struct NestedRun {
    Bytes inner = sampleText(30000, 7);
    Bytes innerArchive;
    bool innerOk = false;
    static void run(void* context, int64_t, int64_t) {
        auto* self = static_cast<NestedRun*>(context);
        // The outer run of 150000 bytes reports three times, at 65536, 131072 and 150000. The
        // filled archive marks the inner run as done, so it happens in the first report alone.
        if (!self->innerArchive.empty()) return;
        self->innerOk = zubrix::compress(self->inner, self->innerArchive, 4).ok();
    }
};

TEST(Api, ModelsOfSeveralCallsAreIndependent) {
    Bytes outer = sampleText(150000, 3);
    NestedRun nested;
    Bytes outerArchive;
    ASSERT_TRUE(zubrix::compress(outer, outerArchive, 1, {&NestedRun::run, &nested}).ok());
    EXPECT_TRUE(nested.innerOk);
    // The reference is made afterwards without a nested run. State shared between the two models
    // would change the outer predictions from the first report on and so the archive.
    EXPECT_EQ(outerArchive, compressed(outer, 1));
    EXPECT_EQ(nested.innerArchive, compressed(nested.inner, 4));

    // Two threads at once, each with its own data and digit.
    Bytes a = sampleText(120000, 11), b = sampleText(90000, 12);
    // Each thread has its own pair of vectors, and the main thread looks at them after both joins,
    // so the test itself shares nothing that needs a lock. A failed call shows in the comparisons
    // below.
    Bytes archiveA, archiveB, restoredA, restoredB;
    std::thread first([&] {
        zubrix::compress(a, archiveA, 2);
        zubrix::decompress(archiveA, restoredA);
    });
    std::thread second([&] {
        zubrix::compress(b, archiveB, 0);
        zubrix::decompress(archiveB, restoredB);
    });
    first.join();
    second.join();
    EXPECT_EQ(archiveA, compressed(a, 2));
    EXPECT_EQ(archiveB, compressed(b, 0));
    EXPECT_EQ(restoredA, a);
    EXPECT_EQ(restoredB, b);
}

// Digit 9 needs 1.5 GB of address space; under a 256 MB limit the call
// is refused before it allocates, in both directions. Returns the exit
// status for the child.
[[maybe_unused]] int refusedUnderAddressLimit() {
    Bytes archive, packedAgain, restored;
    // The archive must be made before the limit is set, because digit 9 could not be compressed
    // afterwards. Status 2 tells a failed preparation apart from a wrong answer, which is 1.
    if (!zubrix::compress(sampleText(100), archive, 9)) return 2;
    // Lowers both the soft and the hard limit to 268435456 bytes for the rest of the process,
    // which is why this function belongs in a child process.
    rlimit limit{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
    zubrix::Result packed = zubrix::compress(sampleText(100), packedAgain, 9);
    zubrix::Result unpacked = zubrix::decompress(archive, restored);
    for (const zubrix::Result& result : {packed, unpacked}) {
        // For memoryLimit, state carries the megabytes needed and count those allowed. The count
        // has to stay below 256, since what the process has already mapped uses up part of the
        // limit. The 1540 is the figure memoryMB(9) gives and has to change with it.
        if (result.status != zubrix::Status::memoryLimit || result.state != 1540 || result.count >= 256) return 1;
        std::string expected = "digit 9 needs 1540 MB; the memory limit allows " + std::to_string(result.count) + " MB";
        if (zubrix::message(result) != expected) return 1;
    }
    return packedAgain.empty() && restored.empty() ? 0 : 1;
}

// `size` zero bytes from a buffer that cannot seek, made a block at a time.
class ZeroPipe : public std::streambuf {
public:
    explicit ZeroPipe(uint64_t size) : left_(size) {}

protected:
    int_type underflow() override {
        if (left_ == 0) return traits_type::eof();
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, sizeof block_));
        left_ -= n;
        // Hands out the same zeroed block each time, so 160 MiB of input cost 64 KiB of memory
        // here and do not disturb the measurement of the reader. 160 MiB take 2560 such refills.
        setg(block_, block_, block_ + n);
        // The return value must be the first character of the new get area, which is zero like the
        // rest of the block.
        return 0;
    }

private:
    char block_[1 << 16] = {};
    uint64_t left_;
};

// An input that cannot seek is held once: 160 MiB from a pipe fit in 300 MiB
// of address space beyond what the process has mapped, where a buffer that
// doubled as it grew took 384 MiB. The run is stopped once the input is in.
[[maybe_unused]] int pipeReadUnderAddressLimit() {
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t mapped = 0;
    // Linux gives VmSize in units of 1024 bytes. substr(7) drops the label, stoull() skips the
    // blanks and stops before the unit, and the shift turns the number into bytes.
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) << 10;
    rlimit limit{mapped + (300u << 20), mapped + (300u << 20)};
    // Without the VmSize line mapped stays 0 and the limit would be far too low, so that counts as
    // a failed preparation, status 2. The limit is relative to what is mapped because the size of
    // the test program itself varies.
    if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    ZeroPipe pipe(160u << 20);
    std::istream in(&pipe);
    std::ostringstream out;
    // Set from the start, so the run ends at its first progress step instead of coding 160 MiB.
    // Reaching `stopped` proves that the whole input was read within the limit; a failed
    // allocation would give another status.
    std::atomic<bool> stop{true};
    zubrix::Progress progress;
    progress.stop = &stop;
    zubrix::Options options;
    options.threads = 1;
    return zubrix::compress(in, out, 0, options, progress).status == zubrix::Status::stopped ? 0 : 1;
}

TEST(Api, PipeIsHeldInMemoryOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit breaks the sanitizers";
#else
    // EXPECT_EXIT runs the statement in a child process, so the lowered limit does not reach the
    // other tests. std::_Exit() hands over the status without running destructors or exit handlers
    // under that limit.
    EXPECT_EXIT(std::_Exit(pipeReadUnderAddressLimit()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Api, ModelThatDoesNotFitTheAddressSpaceIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit breaks the sanitizers";
#else
    // Run in a child process because the limit cannot be raised again by an ordinary user once the
    // hard limit is lowered.
    EXPECT_EXIT(std::_Exit(refusedUnderAddressLimit()), ::testing::ExitedWithCode(0), "");
#endif
}

// The memory limit of the options holds for the single form too: a model
// that does not fit in it is refused in both directions, one that just
// fits is not.
TEST(Api, MemoryLimitBelowTheModelIsRefused) {
    const Bytes data = sampleText(5000);
    Bytes archive, restored;
    ASSERT_TRUE(zubrix::compress(data, archive, 1));
    zubrix::Options options;
    // Asks the library for the exact need of digit 1, so the test sits on the boundary: this value
    // must pass, and one less must be refused.
    options.memoryLimit = zubrix::segmentMemory(1, 0);
    // `restored` is mere scratch space in these two calls; what counts is that both succeed at the
    // exact limit.
    EXPECT_TRUE(zubrix::compress(data, restored, 1, options));
    EXPECT_TRUE(zubrix::decompress(archive, restored, options));
    options.memoryLimit -= 1;
    for (bool compressing : {true, false}) {
        std::istringstream in(std::string(compressing ? data.begin() : archive.begin(),
                                          compressing ? data.end() : archive.end()));
        std::ostringstream out;
        // The stream forms are used here because their output shows directly whether anything,
        // even a header, was written before the refusal.
        zubrix::Result result = compressing ? zubrix::compress(in, out, 1, options) : zubrix::decompress(in, out, options);
        EXPECT_EQ(result.status, zubrix::Status::memoryLimit) << compressing;
        EXPECT_EQ(zubrix::message(result), "digit 1 needs 10 MB; the memory limit allows 9 MB") << compressing;
        EXPECT_EQ(out.str(), "") << compressing;
    }
}

TEST(Api, VersionAndMemoryFigures) {
    EXPECT_STREQ(zubrix::version(), ZUBRIX_VERSION);
    // These figures also appear in the texts of memoryLimit messages, such as the 1540 MB that
    // refusedUnderAddressLimit() expects for digit 9.
    EXPECT_EQ(zubrix::memoryMB(0), 7);
    EXPECT_EQ(zubrix::memoryMB(5), 100);
    EXPECT_EQ(zubrix::memoryMB(9), 1540);
}

}  // namespace
