// The command line, run against the built program: usage, statuses,
// messages, the statistics line and which files a run creates or leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "program_runner.h"
#include "test_support.h"
#include "zubrix/zubrix.h"

namespace zubrix::detail {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::hex;
using namespace test::program;

// Runs the built program as a child process on real files and compares its exit status, both
// output streams and the files left behind with exact expectations. A test fills its own temporary
// directory, starts a command through runProgram or runShell, and gets an Outcome once the child
// has ended. Tests that signal a running program use startCommand and finishProgram separately, to
// act between the two. Expected archives come from the library, called in the test's own process.
// Directory listings taken with namesIn before and after a run show leftovers, since it leaves out
// the two capture files.
const char* const kUsage =
    "zubrix file compressor\n"
    "\n"
    "To compress:   zubrix N input output  (N=0..9, uses 4+3*2^N MB)\n"
    "To decompress: zubrix d input output  (needs same memory)\n";

// The figures of one statistics line. The pattern in statistics() takes digits without a sign, so
// -1 cannot come from a parsed line, and a field left at -1 fails the comparisons that follow.
struct Statistics {
    long in = -1, out = -1;
    int memory = -1;
};

// Parses the whole text, so a second line or a missing newline counts as a mismatch. For example
// "3000 -> 1200 in 0.05 sec. using 7 MB memory." with its newline gives in 3000, out 1200 and
// memory 7; the time is checked for its two decimals but not kept.
Statistics statistics(const std::string& line) {
    static const std::regex format(R"(^(\d+) -> (\d+) in \d+\.\d\d sec\. using (\d+) MB memory\.\n$)");
    std::smatch m;
    Statistics s;
    // ADD_FAILURE records the failure and goes on, because GoogleTest's ASSERT macros return
    // without a value and cannot stand in a function that returns one. The caller then compares
    // against the -1 defaults.
    if (!std::regex_match(line, m, format)) {
        ADD_FAILURE() << "not a statistics line: " << line;
        return s;
    }
    s.in = std::stol(m[1]);
    s.out = std::stol(m[2]);
    s.memory = std::stoi(m[3]);
    return s;
}

// Builds the form "name: reason" with a newline. The reason comes from strerror in the test
// process, so the expectation follows the C library's wording instead of a fixed text.
std::string systemError(const fs::path& name, int error) { return name.string() + ": " + std::strerror(error) + "\n"; }

// The input exists and is readable, so a refusal has to come from the command line itself: too few
// arguments, one too many, or a first argument that does not begin with 0 to 9 or a lower-case d.
// The case " 5" begins with a space and is refused, although a digit follows.
TEST(Program, WrongCommandLinesPrintTheUsageAndOpenNothing) {
    test::TempDir dir;
    test::writeFile(dir / "in", test::ascii("some input"));
    const std::string in = (dir / "in").string(), out = (dir / "out").string();
    const std::vector<std::vector<std::string>> cases = {
        {"0"},          {"0", in},     {"0", in, out, "extra"}, {"D", in, out},
        {"x", in, out}, {"", in, out}, {"e", in, out},           {" 5", in, out},
    };
    for (const auto& arguments : cases) {
        // The quotes keep the empty argument and the leading space of " 5" visible in a failure
        // message.
        std::string shown;
        for (const auto& a : arguments) shown += "'" + a + "' ";
        Outcome outcome = runProgram(dir, arguments);
        EXPECT_EQ(outcome.status, 1) << shown;
        EXPECT_EQ(outcome.out, kUsage) << shown;
        EXPECT_EQ(outcome.err, "") << shown;
        EXPECT_FALSE(fs::exists(out)) << shown;
    }
}

TEST(Program, StatisticsLineGivesTheSizesAndTheMemoryOfTheDigit) {
    test::TempDir dir;
    const Bytes text = test::englishText(3000, 31);
    const Bytes tiny = test::ascii("Hello hello HELL");  // digit 9 only on tiny inputs
    // The memory figures follow the usage text's formula 4+3*2^N: 7 for digit 0, 4+96 = 100 for 5
    // and 4+1536 = 1540 for 9. Modes such as "9abc" and "5x" must behave as their first character
    // alone. The input member is a reference, so text and tiny have to outlive the table.
    const struct {
        const char* mode;
        int digit;
        int memory;
        const Bytes& input;
    } cases[] = {{"0", '0', 7, text}, {"5", '5', 100, text}, {"9", '9', 1540, tiny}, {"9abc", '9', 1540, tiny},
                 {"5x", '5', 100, text}};
    for (const auto& c : cases) {
        test::writeFile(dir / "in", c.input);
        Outcome packed = runProgram(dir, {c.mode, (dir / "in").string(), (dir / "archive").string()});
        ASSERT_EQ(packed.status, 0) << c.mode << packed.out << packed.err;
        Bytes archive = test::readFile(dir / "archive");
        // A fatal check, because the next line reads the digit at index 3 and a shorter archive
        // would be read past its end.
        ASSERT_GE(archive.size(), 8u);
        EXPECT_EQ(archive[3], c.digit) << c.mode;
        Statistics s = statistics(packed.out);
        EXPECT_EQ(s.in, static_cast<long>(c.input.size())) << c.mode;
        EXPECT_EQ(s.out, static_cast<long>(archive.size())) << c.mode;
        EXPECT_EQ(s.memory, c.memory) << c.mode;

        for (const char* mode : {"d", "decompress"}) {
            // Without the removal, the "decompress" round could pass on the file that the "d"
            // round restored.
            fs::remove(dir / "restored");
            Outcome unpacked = runProgram(dir, {mode, (dir / "archive").string(), (dir / "restored").string()});
            ASSERT_EQ(unpacked.status, 0) << mode << unpacked.out << unpacked.err;
            EXPECT_TRUE(test::readFile(dir / "restored") == c.input) << c.mode << " " << mode;
            Statistics r = statistics(unpacked.out);
            EXPECT_EQ(r.in, static_cast<long>(archive.size())) << "the decoder uses up every block";
            EXPECT_EQ(r.out, static_cast<long>(c.input.size()));
            EXPECT_EQ(r.memory, c.memory) << "the figure of the archive's digit";
        }
    }
}

// The program writes what the library writes, replaces an existing output
// and restores it; an empty file takes 14 bytes and restores from 8.
TEST(Program, RoundTripsWriteTheLibrarysArchive) {
    test::TempDir dir;
    // The last four of the eight header bytes hold the input size, highest byte first: 1,000 is 00
    // 00 03 E8, 20,000 is 00 00 4E 20 and 80,000 is 00 01 38 80. The 80,000 bytes of the binary
    // case exceed one block of 65,536, so a block boundary is crossed.
    const struct {
        const char* name;
        Bytes input;
        const char* mode;
        const char* start;  // the archive's first bytes
    } cases[] = {
        {"empty", {}, "5", "6B 5A 61 35 00 00 00 00 80 10 00 00 00 00"},
        {"1,000 bytes", test::englishText(1000, 38), "7", "6B 5A 61 37 00 00 03 E8"},
        {"text", test::englishText(20000, 32), "0", "6B 5A 61 30 00 00 4E 20"},
        {"binary over two blocks", test::concat(test::binaryRecords(60000, 33), test::randomBytes(20000, 34)), "2",
         "6B 5A 61 32 00 01 38 80"},
        {"tiny at 9", test::ascii("abcabcabcabcabc"), "9", "6B 5A 61 39 00 00 00 0F"},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "in", c.input);
        test::writeFile(dir / "archive", Bytes(200000, 'j'));  // replaced, not overwritten in place
        Outcome packed = runProgram(dir, {c.mode, (dir / "in").string(), (dir / "archive").string()});
        ASSERT_EQ(packed.status, 0) << c.name << packed.out << packed.err;
        Bytes archive = test::readFile(dir / "archive");
        const Bytes start = hex(c.start);
        ASSERT_GE(archive.size(), start.size()) << c.name;
        // The start is compared as text, so the strings in the table must be spelled as toHex
        // prints them: upper-case pairs with single spaces. The fatal size check above keeps the
        // iterator range inside the archive.
        EXPECT_EQ(test::toHex(Bytes(archive.begin(), archive.begin() + start.size())), c.start) << c.name;
        // Comparing the whole file also catches a tail of the 200,000 old bytes, which would
        // remain if the new archive were written over them without shortening the file.
        EXPECT_TRUE(archive == test::compress(c.input, c.mode[0]).bytes) << c.name;
        Outcome unpacked = runProgram(dir, {"d", (dir / "archive").string(), (dir / "restored").string()});
        ASSERT_EQ(unpacked.status, 0) << c.name << unpacked.out << unpacked.err;
        EXPECT_TRUE(test::readFile(dir / "restored") == c.input) << c.name;
        Statistics r = statistics(unpacked.out);
        EXPECT_EQ(r.in, c.input.empty() ? 8 : static_cast<long>(archive.size())) << c.name;
    }
}

// Archive header checks, in order, on the library and on the program: the
// status, the bytes read (none after the first mismatch) and the message;
// the output is neither created nor touched.
TEST(Program, HeaderFailuresStopBeforeTheOutputIsOpened) {
    // The read column pins down where checking stops. An input that ends after the three signature
    // bytes fails on the missing digit with 3 bytes read. 3A and 2F are the characters just above
    // '9' and just below '0'. Size fields with the top bit set, such as 80 00 00 00, are rejected
    // after all 8 bytes are read, as they would be negative in a signed 32-bit number.
    const struct {
        const char* bytes;
        RunStatus status;
        int64_t read;
        const char* message;
    } cases[] = {
        {"", RunStatus::notArchive, 0, "Not a zubrix file\n"},
        {"6B", RunStatus::notArchive, 1, "Not a zubrix file\n"},
        {"6B 5A", RunStatus::notArchive, 2, "Not a zubrix file\n"},
        {"78 5A 61 30 00 00 00 00", RunStatus::notArchive, 1, "Not a zubrix file\n"},
        {"6B 78 61 30 00 00 00 00", RunStatus::notArchive, 2, "Not a zubrix file\n"},
        {"6B 5A 62 30 00 00 00 00", RunStatus::notArchive, 3, "Not a zubrix file\n"},
        {"6B 5A 61", RunStatus::badMemoryOption, 3, "Bad memory option (not 0..9)\n"},
        {"6B 5A 61 3A 00 00 00 00", RunStatus::badMemoryOption, 4, "Bad memory option (not 0..9)\n"},
        {"6B 5A 61 2F 00 00 00 00", RunStatus::badMemoryOption, 4, "Bad memory option (not 0..9)\n"},
        {"6B 5A 61 30", RunStatus::badFileSize, 4, "Bad file size\n"},
        {"6B 5A 61 30 00 00 00", RunStatus::badFileSize, 7, "Bad file size\n"},
        {"6B 5A 61 30 80 00 00 00", RunStatus::badFileSize, 8, "Bad file size\n"},
        {"6B 5A 61 30 FF FF FF FF", RunStatus::badFileSize, 8, "Bad file size\n"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const Bytes archive = hex(c.bytes);
        ByteReader in(archive.data(), archive.size());
        ArchiveHeader header;
        EXPECT_EQ(readArchiveHeader(in, header).status, c.status) << c.bytes;
        EXPECT_EQ(in.position(), c.read) << c.bytes;

        // The same bytes now go through the program twice: once with an output name that does not
        // exist, which must not appear, and once onto an existing file, whose content must
        // survive.
        test::writeFile(dir / "archive", archive);
        Outcome outcome = runProgram(dir, {"d", (dir / "archive").string(), (dir / "new").string()});
        EXPECT_EQ(outcome.status, 1) << c.bytes;
        EXPECT_EQ(outcome.out, c.message) << c.bytes;
        EXPECT_FALSE(fs::exists(dir / "new")) << c.bytes;
        // Written afresh for each case, so a file damaged in one case does not make the later ones
        // fail too.
        test::writeFile(dir / "kept", test::ascii("keep me"));
        runProgram(dir, {"d", (dir / "archive").string(), (dir / "kept").string()});
        EXPECT_EQ(text(test::readFile(dir / "kept")), "keep me") << c.bytes;
    }
}

// 7F FF FF FF is the largest value without the top bit, so the header passes and the run gets as
// far as decoding. No data follows the header, hence the failure at position 8. The message is the
// same as for the header-only archive of digit 0 in DamagedArchivesFailAndLeaveNoOutput, whose
// size field is small.
TEST(Program, LargestSizeFieldIsAcceptedAndDecodingThenFails) {
    test::TempDir dir;
    test::writeFile(dir / "archive", hex("6B 5A 61 30 7F FF FF FF"));
    Outcome outcome = runProgram(dir, {"d", (dir / "archive").string(), (dir / "out").string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Archive error: x=FF7EFEFF n=-65793 at 8\n");
    EXPECT_FALSE(fs::exists(dir / "out")) << "a failed run leaves no output";
}

TEST(Program, FilesThatCannotBeOpenedAreReportedByName) {
    test::TempDir dir;
    test::writeFile(dir / "in", test::ascii("data"));
    test::writeFile(dir / "archive", test::compress(test::ascii("data"), '0').bytes);
    fs::create_directory(dir / "folder");
    const fs::path missing = dir / "missing", badOutput = dir / "no-such-dir" / "out", out = dir / "out";
    // In each case one name is at fault, and the message must carry that name and the system's
    // reason. The input and the archive used with badOutput are valid, so those two runs get past
    // their input and fail on the output, whose directory does not exist.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"0", missing.string(), out.string()}, systemError(missing, ENOENT)},
        {{"d", missing.string(), out.string()}, systemError(missing, ENOENT)},
        {{"0", (dir / "folder").string(), out.string()}, systemError(dir / "folder", EISDIR)},
        {{"d", (dir / "folder").string(), out.string()}, systemError(dir / "folder", EISDIR)},
        {{"0", (dir / "in").string(), badOutput.string()}, systemError(badOutput, ENOENT)},
        {{"d", (dir / "archive").string(), badOutput.string()}, systemError(badOutput, ENOENT)},
    };
    for (const auto& c : cases) {
        Outcome outcome = runProgram(dir, c.arguments);
        EXPECT_EQ(outcome.status, 1) << c.error;
        EXPECT_EQ(outcome.err, c.error);
        EXPECT_EQ(outcome.out, "") << c.error;
        EXPECT_FALSE(fs::exists(out)) << c.error;
    }
}

TEST(Program, InputOf2To31MinusOneBytesIsTooBig) {
    test::TempDir dir;
    {
        // ftruncate extends the empty file to 2,147,483,647 bytes without writing data, so on file
        // systems with sparse files the test takes hardly any disk space.
        std::FILE* sparse = std::fopen((dir / "huge").c_str(), "wb");
        ASSERT_NE(sparse, nullptr);
        ASSERT_EQ(ftruncate(fileno(sparse), 0x7FFFFFFF), 0);
        std::fclose(sparse);
    }
    Outcome outcome = runProgram(dir, {"0", (dir / "huge").string(), (dir / "out").string()});
    EXPECT_EQ(outcome.status, 1);
    // Reading accepts a size field of 7F FF FF FF, as
    // LargestSizeFieldIsAcceptedAndDecodingThenFails shows, but compressing an input of that size
    // is refused. The hint about the segmented form goes to standard error and the refusal itself
    // to standard output.
    EXPECT_EQ(outcome.out, "input file too big\n");
    EXPECT_EQ(outcome.err, "zubrix: the segmented form (--segmented) takes inputs of any size\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Opening the output empties it, so a run whose output is its input (by any
// name) must stop before that and leave the file alone.
TEST(Program, InputAndOutputTheSameFileAreRefused) {
    test::TempDir dir;
    const Bytes input = test::englishText(2000, 35);
    const Bytes archive = test::compress(input, '0').bytes;
    test::writeFile(dir / "in", input);
    test::writeFile(dir / "archive", archive);
    fs::create_hard_link(dir / "in", dir / "in-link");
    fs::create_hard_link(dir / "archive", dir / "archive-link");
    fs::create_symlink(dir / "in", dir / "in-symlink");
    // The directory has to exist, because the path "sub/../in" resolves to the input only through
    // a real directory.
    fs::create_directory(dir / "sub");
    // The cases name one file by the same path, by a path through "..", by a hard link and by a
    // symbolic link. Comparing path strings would catch the first alone; a hard link even resolves
    // to a different path, so the files themselves have to be compared.
    const struct {
        std::vector<std::string> arguments;
    } cases[] = {
        {{"0", (dir / "in").string(), (dir / "in").string()}},
        {{"0", (dir / "in").string(), (dir / "sub" / ".." / "in").string()}},
        {{"0", (dir / "in").string(), (dir / "in-link").string()}},
        {{"0", (dir / "in-symlink").string(), (dir / "in").string()}},
        {{"d", (dir / "archive").string(), (dir / "archive").string()}},
        {{"d", (dir / "archive").string(), (dir / "archive-link").string()}},
    };
    for (const auto& c : cases) {
        Outcome outcome = runProgram(dir, c.arguments);
        EXPECT_EQ(outcome.status, 1) << c.arguments[2];
        EXPECT_EQ(outcome.out, "input and output are the same file\n") << c.arguments[2];
        // Both files are checked after each run. Had the output been opened before the refusal,
        // the shared file would have been emptied and would differ here.
        EXPECT_TRUE(test::readFile(dir / "in") == input) << c.arguments[2];
        EXPECT_TRUE(test::readFile(dir / "archive") == archive) << c.arguments[2];
    }
}

TEST(Program, FullDiskIsAFailedWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::TempDir dir;
    test::writeFile(dir / "in", test::englishText(100000, 36));
    test::writeFile(dir / "small", test::ascii("x"));
    test::writeFile(dir / "archive", test::compress(test::englishText(100000, 36), '0').bytes);
    // On Linux /dev/full fails writes with ENOSPC. The one-byte input covers an archive small
    // enough to sit in an output buffer until the final flush, so an error that first shows there
    // must be reported as well.
    for (const auto& arguments : {std::vector<std::string>{"0", (dir / "in").string(), "/dev/full"},
                                  std::vector<std::string>{"0", (dir / "small").string(), "/dev/full"},
                                  std::vector<std::string>{"d", (dir / "archive").string(), "/dev/full"}}) {
        Outcome outcome = runProgram(dir, arguments);
        EXPECT_EQ(outcome.status, 1) << arguments[1];
        EXPECT_EQ(outcome.err, systemError("/dev/full", ENOSPC)) << arguments[1];
        EXPECT_EQ(outcome.out, "") << "no statistics line after a failed write";
    }
}

// Digit 9 needs about 1.5 GB of address space; with less the tables cannot
// be had, which must end the run with a message, not a crash.
// A run in which not even one model fits is refused before any output is
// made, in both forms and both directions, saying what one model needs and
// what the limit allows: the address space (RLIMIT_AS) or -M. Within the
// address space, the workers are planned to fit, one at the least.
TEST(Program, RunsThatNoModelFitsAreRefusedAndTheOthersPlannedToFit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit breaks the sanitizer";
#endif
    test::TempDir dir;
    test::writeFile(dir / "in", test::ascii("x"));
    test::writeFile(dir / "single", test::compress(test::ascii("x"), '9').bytes);
    // The default form of the library call is not segmented, so the flag is set to get an archive
    // whose restoring is planned by workers.
    Options segmented;
    segmented.segmented = true;
    std::vector<uint8_t> packed;
    ASSERT_TRUE(zubrix::compress(std::vector<uint8_t>{'x'}, packed, 9, segmented));
    test::writeFile(dir / "segmented", Bytes(packed.begin(), packed.end()));
    test::writeFile(dir / "kept", test::ascii("keep me"));
    // The listing already holds "kept" but not "out", so one comparison after each run covers both
    // outputs as well as any temporary file.
    const std::vector<std::string> before = namesIn(dir.path());
    const std::string in = (dir / "in").string();
    // 512 MiB, about a third of the 1540 MB that digit 9 needs. startCommand sets it in the child
    // between fork and exec, so the test process keeps its own limit.
    const rlim_t addressSpace = rlim_t{512} << 20;
    // Segmented compression with 64K segments needs 1 MB more a worker than the model alone: 1541
    // against 1540, and 8 against 7 for digit 0. Under an address-space limit the allowed figure
    // is matched as any number; with -M it must be the 6 MB that was asked for. An addressSpace of
    // 0 sets no limit.
    const struct {
        std::vector<std::string> arguments;
        rlim_t addressSpace;
        const char* message;
    } cases[] = {
        {{"9", in}, addressSpace, "digit 9 needs 1540 MB; the memory limit allows \\d+ MB"},
        {{"-S", "64K", "9", in}, addressSpace, "digit 9 needs 1541 MB a worker; the memory limit allows \\d+ MB"},
        {{"d", (dir / "single").string()}, addressSpace, "digit 9 needs 1540 MB; the memory limit allows \\d+ MB"},
        // Restoring, a worker's buffers grow with the data: the model alone must
        // fit before the first frame is read, then it and the frame's segment.
        {{"d", (dir / "segmented").string()}, addressSpace,
         "digit 9 needs 1540 MB a worker; the memory limit allows \\d+ MB"},
        {{"-M", "6M", "0", in}, 0, "digit 0 needs 7 MB; the memory limit allows 6 MB"},
        {{"-M", "6M", "-S", "64K", "0", in}, 0, "digit 0 needs 8 MB a worker; the memory limit allows 6 MB"},
    };
    for (const auto& c : cases)
        for (const char* output : {"out", "kept"}) {
            std::vector<std::string> arguments = c.arguments;
            arguments.push_back((dir / output).string());
            // With the output appended, the third argument from the end is the digit or the d,
            // whatever options stand before it: in "-S 64K 9 in out" it is the 9.
            const std::string shown = arguments[arguments.size() - 3] + " into " + output;
            Outcome outcome = runProgram(dir, arguments, c.addressSpace);
            EXPECT_EQ(outcome.status, 1) << shown;
            EXPECT_EQ(outcome.out, "") << shown;
            // The whole of standard error must match, so no other line may go with the refusal.
            // The message is used as a pattern because of its \d+.
            EXPECT_TRUE(std::regex_match(outcome.err, std::regex("zubrix: " + std::string(c.message) + "\n")))
                << shown << ": " << outcome.err;
            EXPECT_EQ(namesIn(dir.path()), before) << shown;
            EXPECT_EQ(text(test::readFile(dir / "kept")), "keep me") << shown;
        }

    // Three workers of digit 6 and their threads do not fit in 572 MiB of
    // address space, two do.
    const Bytes input = test::englishText(1 << 20, 45);
    test::writeFile(dir / "in", input);
    // 586,000 KiB are 600,064,000 bytes, about 572 MiB. A digit 6 model takes 4+3*64 = 196 MB, so
    // two take 392 and three 588. The 1 MiB input makes 16 segments of 64K, enough to occupy the
    // three workers asked for.
    Outcome planned = runProgram(dir, {"-S", "64K", "-T3", "6", in, (dir / "out").string()}, rlim_t{586000} << 10);
    EXPECT_EQ(planned.status, 0) << planned.out;
    EXPECT_EQ(planned.err, "zubrix: the memory available allows 2 of 3 workers\n");
    Options options;
    options.segmentSize = 64 << 10;
    ASSERT_TRUE(zubrix::compress(input, packed, 6, options));
    // The number of workers must not show in the output: the archive made by two of them equals
    // the one the library makes with its default threads.
    EXPECT_TRUE(test::readFile(dir / "out") == Bytes(packed.begin(), packed.end()));
}

// Every damaged archive fails with an archive error, a lowered size field
// and bytes after the last block among them; a failed run leaves no new
// file in the output's directory and an existing output as it was.
TEST(Program, DamagedArchivesFailAndLeaveNoOutput) {
    test::TempDir dir;
    const Bytes input = test::englishText(2 * 65536 + 1024, 37);
    const Bytes archive = test::compress(input, '0').bytes;
    // Returns the archive with its header replaced by one of the same digit and another size,
    // leaving the coded data as it was. The input is two full blocks and 1,024 bytes, 132,096 in
    // all, so the sizes 0, 65,536 and 131,072 used below end exactly at block boundaries with
    // coded data still to come.
    auto withSize = [&](uint32_t size) {
        Bytes damaged = archive;
        Bytes header = test::archiveHeader('0', size);
        std::copy(header.begin(), header.end(), damaged.begin());
        return damaged;
    };
    Bytes flipped = archive;
    flipped.back() ^= 0x10;
    // The positions in the fixed messages follow from the layout: decoding starts at 8, right
    // after the header, and a byte appended to a complete archive lies at archive.size(). Where
    // the failure depends on how the model decodes the damage, the message is left empty and just
    // its form is checked.
    const struct {
        const char* name;
        Bytes archive;
        std::string message;  // empty where it depends on the model
    } cases[] = {
        {"header only", Bytes(archive.begin(), archive.begin() + 8), "Archive error: x=FF7EFEFF n=-65793 at 8\n"},
        {"last byte cut", Bytes(archive.begin(), archive.end() - 1), ""},
        {"cut in half", Bytes(archive.begin(), archive.begin() + archive.size() / 2), ""},
        {"last byte flipped", flipped, ""},
        {"size lowered to 0", withSize(0), "Archive error: x=1000 n=0 at 8\n"},
        {"size lowered to 65,536", withSize(65536), ""},
        {"size lowered to 131,072", withSize(131072), ""},
        {"a byte appended", test::concat(archive, {0}),
         "Archive error: x=1000 n=0 at " + std::to_string(archive.size()) + "\n"},
        {"the start of a signature appended", test::concat(archive, test::ascii("kZ")),
         "Archive error: x=1000 n=0 at " + std::to_string(archive.size()) + "\n"},
    };
    const std::regex archiveError(R"(^Archive error: x=[0-9A-F]+ n=-?\d+ at \d+\n$)");
    test::writeFile(dir / "kept", test::ascii("keep me"));
    // Sorted, as namesIn returns its names. Neither "new" nor a temporary file may join these two.
    const std::vector<std::string> before = {"archive", "kept"};
    for (const auto& c : cases) {
        test::writeFile(dir / "archive", c.archive);
        // "new" tests that no output appears and "kept" that an old one survives. "kept" is
        // written once before the loop, so damage to it would also show in the cases after the one
        // that did it.
        for (const char* output : {"new", "kept"}) {
            Outcome outcome = runProgram(dir, {"d", (dir / "archive").string(), (dir / output).string()});
            EXPECT_EQ(outcome.status, 1) << c.name;
            EXPECT_TRUE(std::regex_match(outcome.out, archiveError)) << c.name << ": " << outcome.out;
            if (!c.message.empty()) {
                EXPECT_EQ(outcome.out, c.message) << c.name;
            }
            EXPECT_EQ(namesIn(dir.path()), before) << c.name << " into " << output;
            EXPECT_EQ(text(test::readFile(dir / "kept")), "keep me") << c.name;
        }
    }
}

// A hostile frame fed through a pipe: 1 MiB segments at digit 0, a frame
// declaring 12,582,968 coded bytes (the longest the encoder makes of 1 MiB),
// junk after the segment's own header. Under -M 12M they do not fit beside
// the model and the segment, so the program decodes them as they come and
// fails at the first block, having taken less than the first MiB of them
// (before the mend it read all 12 MiB first, and held them).
TEST(Program, AHostileFrameFailsBeforeItsCodedBytesAreRead) {
    test::TempDir dir;
    test::writeFile(dir / "head", hex("6b5a73013000000000001000006837e2be00000000001000000000000000c000380000000000"
                                      "0000008798af4b6b5a613000100000"));
    test::writeFile(dir / "mib", Bytes(1 << 20, 0x55));
    Outcome outcome = runShell(dir,
                               "i=0; { cat \"$D/head\"; while [ $i -lt 13 ] && cat \"$D/mib\"; do i=$((i+1)); "
                               "echo $i > \"$D/sent\"; done; } | \"$Z\" -M 12M -dc > \"$D/out\"");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "zubrix: (stdin): Archive error: x=555555 n=524288 at 56\n");
    EXPECT_FALSE(fs::exists(dir / "sent")) << "MiB sent: " << text(test::readFile(dir / "sent"));
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
}

// Every signal whose default action ends a process, sent in the middle of a
// run in each form, removes the temporary output and ends the program by that
// signal; an existing output stays as it was. The file-size and processor-time
// limits raise theirs for real, from the writing and the coding.
TEST(Program, EndingSignalsEndTheRunWithoutLeavingAnOutput) {
    test::TempDir dir;
    // Enough that every mode takes well over a second of processor time, with
    // room for a faster coder: at 4 MiB a one-thread run at digit 0 took 1.4 s,
    // and under the sanitizers the segmented form took 1.4 s for 1 MiB, where
    // a run under the one-second limit sometimes finished inside it.
#if defined(__SANITIZE_ADDRESS__)
    const Bytes input = test::englishText(3 << 20, 40);
#else
    const Bytes input = test::englishText(12 << 20, 40);
#endif
    test::writeFile(dir / "in", input);
    Options pipelined;
    pipelined.threads = 3;
    std::vector<uint8_t> packed;
    ASSERT_TRUE(zubrix::compress(input, packed, 0, pipelined));
    test::writeFile(dir / "archive", Bytes(packed.begin(), packed.end()));
    test::writeFile(dir / "kept", test::ascii("keep me"));
    const std::vector<std::string> before = namesIn(dir.path());
    const std::string in = (dir / "in").string(), archive = (dir / "archive").string(),
                      kept = (dir / "kept").string();
    const std::vector<std::vector<std::string>> modes = {
        {"-T1", "0", in, kept}, {"-S", "1M", "0", in, kept}, {"d", archive, kept}};
    // No core file from QUIT, XCPU and XFSZ lands in the working directory.
    auto shell = [&](const std::string& setup, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -c 0; " + setup + " exec \"$@\"", "sh",
                                         ZUBRIX_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return startCommand(dir, argv);
    };
    auto check = [&](pid_t pid, int signal, const std::string& what) {
        int ended = 0;
        Outcome outcome = finishProgram(dir, pid, &ended);
        EXPECT_EQ(ended, signal) << what << ": status " << outcome.status << " " << outcome.err;
        EXPECT_EQ(namesIn(dir.path()), before) << what;
        EXPECT_EQ(text(test::readFile(dir / "kept")), "keep me") << what;
    };
    for (const auto& mode : modes) {
        const std::string shown = mode[mode.size() - 3];
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF}) {
            pid_t pid = shell("", mode);
            // The temporary file is there once the run has begun.
            for (int wait = 0; wait < 1000 && namesIn(dir.path()).size() == before.size(); ++wait) usleep(10000);
            signalProgram(pid, signal);
            check(pid, signal, std::string(strsignal(signal)) + " in " + shown);
        }
        check(shell("ulimit -f 20;", mode), SIGXFSZ, "ulimit -f in " + shown);
        check(shell("ulimit -S -t 1;", mode), SIGXCPU, "ulimit -S -t in " + shown);
    }
}

// A signal ignored when the program starts stays ignored (nohup). A write
// past the file-size limit with SIGXFSZ ignored fails as a write and leaves
// no output either.
TEST(Program, SignalsIgnoredAtTheStartStayIgnored) {
    test::TempDir dir;
    const Bytes input = test::englishText(1 << 20, 44);
    test::writeFile(dir / "in", input);
    const std::string in = (dir / "in").string(), out = (dir / "out").string();
    // An empty trap sets the signals to ignored, and exec passes that setting on, whereas handlers
    // are reset to the default. The program therefore starts with HUP and USR1 ignored and must
    // not install handlers over them.
    pid_t pid = startCommand(dir, {"/bin/sh", "-c", "trap '' HUP USR1; exec \"$@\"", "sh", ZUBRIX_PROGRAM, "0", in, out});
    for (int wait = 0; wait < 1000 && namesIn(dir.path()).size() == 1; ++wait) usleep(10000);
    // The listing held just "in" until the temporary file appeared, so by now the program has
    // started its run and set up its signal handling. Both signals must then pass without effect.
    signalProgram(pid, SIGHUP);
    signalProgram(pid, SIGUSR1);
    int ended = 0;
    Outcome outcome = finishProgram(dir, pid, &ended);
    // Zero means that no signal ended the program; the next checks add that it finished its work
    // with status 0.
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(out));

    // The finished archive goes first, so that the listing at the end can show that the failed
    // write left nothing beside the input.
    fs::remove(out);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the process,
    // which the program must report as it does other write errors, under the output's name.
    outcome = runShell(dir, "trap '' XFSZ; ulimit -f 20; exec \"$Z\" 0 \"$D/in\" \"$D/out\"");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, systemError(out, EFBIG));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"in"});
}

// The memory cgroup v1 hierarchy's directory of this process's group; empty
// when there is none.
fs::path ownMemoryCgroup() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // A line has the form "number:controllers:path". For "4:cpu,memory:/a" the colons are at 1
        // and 12, the controllers are "cpu,memory" and the result is /sys/fs/cgroup/memory/a. A
        // line without a second colon is passed over.
        std::string::size_type first = line.find(':'), second = line.find(':', first + 1);
        // The commas added on both sides make the search match a whole controller name, first,
        // last or alone in the list. A cgroup v2 line such as "0::/a" has an empty list and does
        // not match. The path is joined as a string because fs::path's / operator would drop the
        // left side before an absolute right side.
        if (second != std::string::npos && ("," + line.substr(first + 1, second - first - 1) + ",").find(",memory,") !=
                                               std::string::npos)
            return fs::path("/sys/fs/cgroup/memory" + line.substr(second + 1));
    }
    return {};
}

// In a memory cgroup limited to 450 MB, with the system's memory far larger,
// the group's limit is what the run plans with: two workers of digit 6 fit,
// three did not (the kernel killed the run, leaving its temporary file), and
// digit 9 is refused. Needs a cgroup v1 memory hierarchy it may make a group
// in (root).
TEST(Program, MemoryCgroupLimitIsPlannedWithin) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory counts against the group's limit";
#endif
    const fs::path own = ownMemoryCgroup();
    if (own.empty() || !fs::exists(own / "memory.limit_in_bytes")) GTEST_SKIP() << "no cgroup v1 memory hierarchy";
    // The pid keeps test processes running at the same time from sharing a group and its limit.
    const fs::path group = own / ("zubrix-test-" + std::to_string(getpid()));
    if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a memory cgroup: " << std::strerror(errno);
    // Removes the group on every way out of the test, the skips and fatal checks below included.
    // rmdir takes a cgroup directory with its control files still in it, but fails while a process
    // is in the group; runShell waits for its child, so by then the programs have ended.
    struct Removal {
        fs::path group;
        ~Removal() { rmdir(group.c_str()); }
    } removal{group};
    {
        std::ofstream limit(group / "memory.limit_in_bytes");
        // 450 << 20 is 471,859,200 and fits an int. The flush sends the number to the kernel at
        // once, so that a refusal shows in the stream's state on the next line instead of being
        // lost when the stream closes.
        limit << (450 << 20) << std::flush;
        if (!limit) GTEST_SKIP() << "cannot limit a memory cgroup";
    }
    test::TempDir dir;
    const Bytes input = test::englishText(1 << 20, 46);
    test::writeFile(dir / "in", input);
    // The shell moves itself into the group by writing its own pid, then becomes the program
    // through exec, so the program runs under the limit from its start. If the move fails, &&
    // keeps the program from running outside the group and the status check fails.
    const std::string inGroup = "echo $$ > '" + (group / "cgroup.procs").string() + "' && exec \"$Z\" -S 64K -T3 ";
    Outcome planned = runShell(dir, inGroup + "6 \"$D/in\" \"$D/out\"");
    EXPECT_EQ(planned.status, 0) << planned.out << planned.err;
    EXPECT_EQ(planned.err, "zubrix: the memory available allows 2 of 3 workers\n");
    Outcome refused = runShell(dir, inGroup + "9 \"$D/in\" \"$D/out9\"");
    EXPECT_EQ(refused.status, 1);
    // The pattern accepts 400 to 449 MB, so the figure must lie just below the group's 450 MB; one
    // taken from the system's far larger memory would not match.
    EXPECT_TRUE(std::regex_match(refused.err, std::regex("zubrix: digit 9 needs 1541 MB a worker; the memory limit "
                                                         "allows 4[0-4]\\d MB\n")))
        << refused.err;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in", "out"}));
}

// A new output takes the permission bits and the times of its input: the
// archive those of the file, the restored file those of the archive.
TEST(Program, OutputsTakeThePermissionsAndTimesOfTheirInput) {
    test::TempDir dir;
    test::writeFile(dir / "in", test::englishText(5000, 41));
    test::writeFile(dir / "archive", test::ascii("replaced"));
    // The first entry is the access time and the second the modification time. The 500 nanoseconds
    // show whether the part below a second is carried over too.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    for (mode_t mode : {0600, 0640, 0444}) {
        ASSERT_EQ(chmod((dir / "in").c_str(), mode), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in").c_str(), times, 0), 0);
        ASSERT_EQ(runProgram(dir, {"0", (dir / "in").string(), (dir / "archive").string()}).status, 0);
        // The restored file is made new in each round, while the archive replaces an existing one,
        // so both ways of creating an output are covered.
        fs::remove(dir / "restored");
        ASSERT_EQ(runProgram(dir, {"d", (dir / "archive").string(), (dir / "restored").string()}).status, 0);
        for (const char* name : {"archive", "restored"}) {
            struct stat info {};
            ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
            // The mask drops the file type and keeps the permission, set-id and sticky bits.
            // Access times are not compared, because reading a file may change them.
            EXPECT_EQ(info.st_mode & 07777, mode) << name;
            EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec) << name;
            EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec) << name;
        }
        EXPECT_TRUE(test::readFile(dir / "restored") == test::readFile(dir / "in"));
        // The next round then starts from an archive with mode 0600, so the 0640 or 0444 it finds
        // afterwards must come from the input and cannot be left over.
        chmod((dir / "archive").c_str(), 0600);
    }
}

// An output that is a symbolic link is replaced at its target: the link stays.
TEST(Program, SymbolicLinkAsOutputIsWrittenThroughTheLink) {
    test::TempDir dir;
    const Bytes input = test::englishText(3000, 42);
    test::writeFile(dir / "in", input);
    fs::create_directory(dir / "sub");
    test::writeFile(dir / "sub" / "target", test::ascii("old"));
    // A relative link target is resolved from the directory of the link, not from the working
    // directory, so the program has to do the same to find sub/target. The second link is absolute
    // and its target does not exist yet.
    fs::create_symlink("sub/target", dir / "link");
    fs::create_symlink(dir / "sub" / "missing", dir / "dangling");
    ASSERT_EQ(runProgram(dir, {"0", (dir / "in").string(), (dir / "link").string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(test::readFile(dir / "sub" / "target") == test::compress(input, '0').bytes);
    // The archive is read through one link and the restored file written through the other, which
    // must create the missing target and leave the link in place.
    ASSERT_EQ(runProgram(dir, {"d", (dir / "link").string(), (dir / "dangling").string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_TRUE(test::readFile(dir / "sub" / "missing") == input);
    // The exact listing also shows that no temporary file stays in the directory of the targets.
    EXPECT_EQ(namesIn(dir / "sub"), (std::vector<std::string>{"missing", "target"}));
}

// Outputs that are no regular file are written directly. When the output is
// standard output itself, the messages go to standard error, so the data
// written there is exactly the archive and the restored file.
TEST(Program, StandardOutputAsTheOutputGetsOnlyTheData) {
    test::TempDir dir;
    const Bytes input = test::englishText(70000, 43);
    const Bytes archive = test::compress(input, '0').bytes;
    test::writeFile(dir / "in", input);
    test::writeFile(dir / "archive", archive);
    const std::regex statisticsLine(R"(^\d+ -> \d+ in \d+\.\d\d sec\. using 7 MB memory\.\n$)");
    // Both names lead to descriptor 1, which startCommand has pointed at the capture file.
    // Outcome.out therefore holds the data itself and Outcome.err the messages.
    for (const char* output : {"/dev/stdout", "/proc/self/fd/1"}) {
        Outcome packed = runProgram(dir, {"0", (dir / "in").string(), output});
        EXPECT_EQ(packed.status, 0) << output;
        EXPECT_TRUE(packed.out == text(archive)) << output << ": " << packed.out.size() << " bytes";
        EXPECT_TRUE(std::regex_match(packed.err, statisticsLine)) << packed.err;
        Outcome unpacked = runProgram(dir, {"d", (dir / "archive").string(), output});
        EXPECT_EQ(unpacked.status, 0) << output;
        EXPECT_TRUE(unpacked.out == text(input)) << output;
        EXPECT_TRUE(std::regex_match(unpacked.err, statisticsLine)) << unpacked.err;
    }
    // Through a pipe, and a failure's message too.
    const std::string program = std::string("'") + ZUBRIX_PROGRAM + "'";
    const std::string piped = program + " 0 '" + (dir / "in").string() + "' /dev/stdout 2> '" +
                              (dir / "err").string() + "' | cat > '" + (dir / "piped").string() + "'";
    // The shell returns the status of cat, the last command of the pipeline, so the program's own
    // success is judged by the archive and the statistics line below.
    ASSERT_EQ(std::system(piped.c_str()), 0);
    EXPECT_TRUE(test::readFile(dir / "piped") == archive);
    EXPECT_TRUE(std::regex_match(text(test::readFile(dir / "err")), statisticsLine));
    // The extra byte is noticed after the last block has been decoded, so the 70,000 restored
    // bytes have already gone into the pipe when the run fails. Data sent there cannot be taken
    // back; what matters is that no message is mixed into it.
    test::writeFile(dir / "archive", test::concat(archive, {0}));
    const std::string failing = program + " d '" + (dir / "archive").string() + "' /dev/stdout 2> '" +
                                (dir / "err").string() + "' | cat > '" + (dir / "piped").string() + "'";
    ASSERT_EQ(std::system(failing.c_str()), 0) << "the pipeline ends with cat's status";
    EXPECT_EQ(test::readFile(dir / "piped").size(), input.size()) << "only the restored data";
    EXPECT_EQ(text(test::readFile(dir / "err")),
              "Archive error: x=1000 n=0 at " + std::to_string(archive.size()) + "\n");
    // Another device keeps the messages on standard output.
    Outcome discarded = runProgram(dir, {"0", (dir / "in").string(), "/dev/null"});
    EXPECT_EQ(discarded.status, 0);
    EXPECT_TRUE(std::regex_match(discarded.out, statisticsLine)) << discarded.out;
}

// An input that cannot seek is compressed to the archive of a file with the
// same bytes; decompressing from one works as well.
TEST(Program, PipesAndFifosAsInputGiveTheFilesArchive) {
    test::TempDir dir;
    const Bytes input = test::englishText(200000, 44);
    const Bytes archive = test::compress(input, '1').bytes;
    test::writeFile(dir / "in", input);
    test::writeFile(dir / "archive", archive);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* mode;
        const char* source;
        const Bytes& expected;
    } cases[] = {{"1", "in", archive}, {"d", "archive", input}};
    for (const auto& c : cases) {
        // Opening a FIFO for writing blocks until it is opened for reading, so the writer needs a
        // process of its own beside the program.
        pid_t writer = fork();
        if (writer == 0) {
            Bytes data = test::readFile(dir / c.source);
            int fd = open((dir / "fifo").c_str(), O_WRONLY);
            // _exit ends the forked copy without running the exit handlers or flushing the stdio
            // buffers it shares in content with the test process, which could print the test's
            // output twice.
            _exit(fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : 1);
        }
        ASSERT_GT(writer, 0) << "cannot fork: " << std::strerror(errno);
        Outcome outcome = runProgram(dir, {c.mode, (dir / "fifo").string(), (dir / "out").string()});
        // Reaps the writer, so that it does not stay as a zombie while the next case runs.
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(outcome.status, 0) << c.mode << outcome.out << outcome.err;
        EXPECT_TRUE(test::readFile(dir / "out") == c.expected) << c.mode;
        Statistics s = statistics(outcome.out);
        // A FIFO has no size to ask for, so a correct figure here means that the bytes were
        // counted as they were read.
        EXPECT_EQ(s.in, static_cast<long>(test::readFile(dir / c.source).size())) << c.mode;

        // The same data through an anonymous pipe and /dev/stdin. It goes to "out2", so the file
        // made from the FIFO cannot stand in for a missing result.
        const std::string piped = "cat '" + (dir / c.source).string() + "' | '" + ZUBRIX_PROGRAM + "' " + c.mode +
                                  " /dev/stdin '" + (dir / "out2").string() + "' > /dev/null";
        EXPECT_EQ(std::system(piped.c_str()), 0) << c.mode;
        EXPECT_TRUE(test::readFile(dir / "out2") == c.expected) << c.mode;
    }
}

// Options change nothing that the run prints or writes: each line gives
// the same status, messages and files as the line without them, the
// statistics line's time aside.
TEST(Program, OptionsKeepEveryMessageAndArchiveByte) {
    test::TempDir dir;
    const Bytes input = test::englishText(5000, 39);
    test::writeFile(dir / "in", input);
    test::writeFile(dir / "archive", test::compress(input, '6').bytes);
    {
        std::FILE* sparse = std::fopen((dir / "huge").c_str(), "wb");
        ASSERT_NE(sparse, nullptr);
        ASSERT_EQ(ftruncate(fileno(sparse), 0x7FFFFFFF), 0);
        std::fclose(sparse);
    }
    const std::string in = (dir / "in").string(), archive = (dir / "archive").string();
    const std::string missing = (dir / "missing").string(), huge = (dir / "huge").string();
    const std::regex time(R"( in \d+\.\d\d sec\.)");
    // The first three lines succeed and the others fail, each in a different way: missing input,
    // input too big, same file, wrong mode and no archive. The last name of a line is completed in
    // the loop.
    const std::vector<std::vector<std::string>> lines = {
        {"6", in, "out"}, {"d", archive, "out"}, {"9x", in, "out"}, {"6", missing, "out"},
        {"6", huge, "out"}, {"6", in, in},       {"x", in, "out"},  {"d", in, "out"},
    };
    // The value is given once joined to its option and once as a separate argument. The 2G limit
    // leaves room for the 1540 MB of the line with digit 9, so it must not change that run.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-T1"}, {"-T", "2", "-M", "2G"}}) {
        for (std::vector<std::string> line : lines) {
            const std::string shown = line[0] + " " + line[1] + " with " + options[0];
            // Joining with an absolute path gives that path alone, so "out" moves into the
            // directory while the line that names the input twice keeps both names equal.
            line[2] = (dir / line[2]).string();
            fs::remove(dir / "out");
            Outcome plain = runProgram(dir, line);
            // A missing output is taken as empty, so the failing lines can go through the same
            // comparison as the others. The removals around it keep one run's file from being
            // counted for the next.
            Bytes plainOutput = fs::exists(dir / "out") ? test::readFile(dir / "out") : Bytes{};
            fs::remove(dir / "out");
            std::vector<std::string> withOptions = options;
            withOptions.insert(withOptions.end(), line.begin(), line.end());
            Outcome optioned = runProgram(dir, withOptions);
            EXPECT_EQ(optioned.status, plain.status) << shown;
            EXPECT_EQ(std::regex_replace(optioned.out, time, ""), std::regex_replace(plain.out, time, "")) << shown;
            EXPECT_EQ(optioned.err, plain.err) << shown;
            EXPECT_TRUE((fs::exists(dir / "out") ? test::readFile(dir / "out") : Bytes{}) == plainOutput) << shown;
        }
    }
}

TEST(Program, HelpVersionAndBadOptions) {
    test::TempDir dir;
    // ZUBRIX_VERSION is joined to its neighbours as adjacent string literals, so it must be a
    // macro for a literal. --version wins over the compression arguments after it, and an unknown
    // option is named even when a valid one comes first.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-V"}, 0, "zubrix " ZUBRIX_VERSION "\n", ""},
        {{"--version", "6", "a", "b"}, 0, "zubrix " ZUBRIX_VERSION "\n", ""},
        {{"-T", "4", "--frobnicate", "6", "a", "b"}, 1, "", "zubrix: unknown option '--frobnicate' (see zubrix --help)\n"},
        {{"-T", "four", "6", "a", "b"}, 1, "",
         "zubrix: bad thread count 'four' for -T (a whole number, 0 for as many as pay)\n"},
        {{"--threads"}, 1, "", "zubrix: option '--threads' needs a value\n"},
    };
    for (const auto& c : cases) {
        Outcome outcome = runProgram(dir, c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments[0];
        EXPECT_EQ(outcome.out, c.out) << c.arguments[0];
        EXPECT_EQ(outcome.err, c.err) << c.arguments[0];
    }
    for (const char* help : {"-h", "--help"}) {
        Outcome outcome = runProgram(dir, {help});
        EXPECT_EQ(outcome.status, 0) << help;
        // rfind with position 0 can match at the very start alone, so this checks how the help
        // begins and leaves the rest of its text free to change.
        EXPECT_EQ(outcome.out.rfind("Usage: zubrix [OPTION]... N INPUT OUTPUT", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "") << help;
    }
    EXPECT_FALSE(fs::exists(dir / "b"));
}

// The segmented form through the program: its archive is the library's
// whatever the threads, and a memory limit that allows fewer workers than
// asked is named on standard error, the statistics line staying as it is.
TEST(Program, SegmentedRunsSayWhenMemoryAllowsFewerWorkers) {
    test::TempDir dir;
    const Bytes input = test::englishText(300000, 42);
    test::writeFile(dir / "in", input);
    const std::string in = (dir / "in").string(), archive = (dir / "archive").string(),
                      restored = (dir / "restored").string();
    Options options;
    options.segmentSize = 64 << 10;
    std::vector<uint8_t> expected;
    ASSERT_TRUE(zubrix::compress(input, expected, 0, options));
    const std::regex statisticsLine(R"(^\d+ -> \d+ in \d+\.\d\d sec\. using 7 MB memory\.\n$)");
    // The 300,000 bytes make five segments of 64K, more than the four workers asked for. A worker
    // of digit 0 needs 8 MB when compressing, so a limit of 8M leaves one.
    const struct {
        std::vector<std::string> compress, decompress;
        const char* note;
    } cases[] = {
        {{"-T4", "-S", "64K", "0", in, archive}, {"-T4", "d", archive, restored}, ""},
        {{"-T4", "-M", "8M", "-S64K", "0", in, archive}, {"-M8M", "-T3", "d", archive, restored},
         "zubrix: the memory limit allows 1 of 4 workers\n"},
    };
    for (const auto& c : cases) {
        Outcome packed = runProgram(dir, c.compress);
        EXPECT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(std::regex_match(packed.out, statisticsLine)) << packed.out;
        EXPECT_EQ(packed.err, c.note);
        EXPECT_TRUE(test::readFile(archive) == Bytes(expected.begin(), expected.end()));
        Outcome unpacked = runProgram(dir, c.decompress);
        EXPECT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_TRUE(std::regex_match(unpacked.out, statisticsLine)) << unpacked.out;
        // The second case compresses with -T4 but restores with -T3, so its note must say "1 of 3
        // workers". The empty note of the first case comes through the replacement unchanged.
        EXPECT_EQ(unpacked.err, std::regex_replace(c.note, std::regex("4 workers"), "3 workers"));
        EXPECT_TRUE(test::readFile(restored) == input);
    }
}

// "-" is standard input or output, through pipes too; when the data goes
// to standard output, the statistics line and the messages go to standard
// error.
TEST(Program, StandardInputAndOutputCarryTheSameArchive) {
    test::TempDir dir;
    const Bytes input = test::concat(test::englishText(70000, 40), test::binaryRecords(30000, 41));
    const Bytes archive = test::compress(input, '3').bytes;
    test::writeFile(dir / "in", input);
    const std::regex statisticsLine(R"(^\d+ -> \d+ in \d+\.\d\d sec\. using 28 MB memory\.\n$)");
    // Between them the commands cover a redirected file and a pipe on either side, and two runs
    // joined directly. toStandardOutput says where the last run's data goes and with that which
    // stream must carry the statistics: 4+3*8 = 28 MB for digit 3.
    const struct {
        const char* command;
        const Bytes& expected;  // in out
        bool toStandardOutput;
    } cases[] = {
        {"\"$Z\" 3 - \"$D/out\" < \"$D/in\"", archive, false},
        {"\"$Z\" 3 \"$D/in\" - > \"$D/out\"", archive, true},
        {"\"$Z\" -T1 3 - - < \"$D/in\" | cat > \"$D/out\"", archive, true},
        {"\"$Z\" 3 \"$D/in\" - | \"$Z\" d - - | cat > \"$D/out\"", input, true},
        {"cat \"$D/archive\" | \"$Z\" d - \"$D/out\"", input, false},
        {"\"$Z\" d - - < \"$D/archive\" > \"$D/out\"", input, true},
        {"cat \"$D/in\" | \"$Z\" 3 - - | cat > \"$D/out\"", archive, true},
    };
    test::writeFile(dir / "archive", archive);
    for (const auto& c : cases) {
        fs::remove(dir / "out");
        Outcome outcome = runShell(dir, c.command);
        EXPECT_EQ(outcome.status, 0) << c.command << outcome.err;
        EXPECT_TRUE(test::readFile(dir / "out") == c.expected) << c.command;
        const std::string& statistics = c.toStandardOutput ? outcome.err : outcome.out;
        // A pipeline of two runs prints two lines.
        std::string last = statistics.substr(statistics.rfind('\n', statistics.size() - 2) + 1);
        // The search for the line's start begins before the final newline and so finds the end of
        // the line before it. With a single line rfind gives npos, and npos + 1 wraps to 0, which
        // takes the whole text.
        EXPECT_TRUE(std::regex_match(last, statisticsLine)) << c.command << ": " << statistics;
        // The other stream must stay empty: no message may go where the data goes, nor a second
        // copy of it elsewhere.
        EXPECT_EQ(c.toStandardOutput ? outcome.out : outcome.err, "") << c.command;
    }
    // Standard output is written where it stands: appended to, it keeps
    // what it held.
    test::writeFile(dir / "out", test::ascii("kept"));
    Outcome appended = runShell(dir, "\"$Z\" d \"$D/archive\" - >> \"$D/out\"");
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_TRUE(test::readFile(dir / "out") == test::concat(test::ascii("kept"), input));
    // Appending opens the file without emptying it, so the input is still whole when the program
    // compares the two. With a plain > the shell would have emptied it before the program started.
    Outcome same = runShell(dir, "\"$Z\" 3 \"$D/in\" - >> \"$D/in\"");
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "input and output are the same file\n");
    EXPECT_TRUE(test::readFile(dir / "in") == input);
    // Standard output has no file name, so its write errors are reported under "(stdout)";
    // failures of the input keep the name given on the command line.
    const struct {
        const char* command;
        std::string err;
    } failures[] = {
        {"\"$Z\" 3 \"$D/missing\" - > /dev/null", systemError(dir / "missing", ENOENT)},
        {"\"$Z\" 3 \"$D\" - > /dev/null", systemError(dir.path(), EISDIR)},
        {"\"$Z\" 3 \"$D/in\" - > /dev/full", systemError("(stdout)", ENOSPC)},
        {"\"$Z\" d \"$D/archive\" - > /dev/full", systemError("(stdout)", ENOSPC)},
    };
    for (const auto& f : failures) {
        if (std::string(f.command).find("/dev/full") != std::string::npos && !fs::exists("/dev/full")) continue;
        Outcome outcome = runShell(dir, f.command);
        EXPECT_EQ(outcome.status, 1) << f.command;
        EXPECT_EQ(outcome.err, f.err) << f.command;
        EXPECT_EQ(outcome.out, "") << f.command;
    }
    // Failures with the data on standard output keep standard output clean.
    test::writeFile(dir / "bad", test::ascii("not an archive"));
    Outcome bad = runShell(dir, "\"$Z\" d \"$D/bad\" - > \"$D/out\"");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Not a zubrix file\n");
    // The shell creates the file empty before the program starts, so any byte in it would be a
    // message that went to the wrong stream.
    EXPECT_EQ(test::readFile(dir / "out").size(), 0u);
    // The usage text normally goes to standard output. With "-" as the output name it has to move
    // to standard error, even though the mode is wrong and no run begins.
    Outcome usageText = runShell(dir, "\"$Z\" x \"$D/in\" - > \"$D/out\"");
    EXPECT_EQ(usageText.status, 1);
    EXPECT_EQ(usageText.err, kUsage);
    EXPECT_EQ(test::readFile(dir / "out").size(), 0u);
    // The program is the last command of this pipeline, so the shell returns its status. Its
    // output is a named file here, which puts the archive error on standard output again. The dot
    // in the pattern does not match a newline, so the message must be a single line.
    Outcome cut = runShell(dir, "head -c 100 \"$D/archive\" | \"$Z\" d - \"$D/out\"");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(std::regex_match(cut.out, std::regex(R"(^Archive error: .*\n$)"))) << cut.out;
}

}  // namespace
}  // namespace zubrix::detail
