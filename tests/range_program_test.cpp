// `zubrix -d --offset=N --length=N`, run against the built program: the
// bytes of a range from both forms and from archives one after another, to
// standard output or -o FILE, what a damaged segment outside the range
// leaves alone, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"
#include "zubrix/zubrix.h"

namespace zubrix::detail {
namespace {

using test::Bytes;
using namespace test::program;

// Packs the data in the segmented form with digit 0. The check is an EXPECT because gtest's ASSERT
// macros need a function that returns void, so after a failed compress the caller goes on with
// whatever the archive holds.
Bytes archiveOf(const Bytes& data, uint64_t segmentSize) {
    Options options;
    options.segmentSize = segmentSize;
    Bytes archive;
    EXPECT_TRUE(zubrix::compress(data, archive, 0, options));
    return archive;
}

// The expected output of a range, cut at the end of the data. Of 5000 bytes, offset 4900 with
// length 5000 gives the last 100. The early return keeps begin() + offset from pointing past the
// vector.
std::string part(const Bytes& data, uint64_t offset, uint64_t length) {
    if (offset >= data.size()) return "";
    return text(Bytes(data.begin() + offset, data.begin() + std::min<uint64_t>(data.size(), offset + length)));
}

TEST(RangeProgram, RestoresTheRangeOfEitherFormToStandardOutputOrAFile) {
    test::TempDir dir;
    const Bytes data = test::englishText(5000, 60);
    const Bytes second = test::binaryRecords(3000, 61);
    Bytes single;
    ASSERT_TRUE(zubrix::compress(data, single, 0));
    Bytes damaged = archiveOf(data, 1024);
    // The trailer takes the last 32 bytes, so the flipped bit lies 28 bytes before it and the
    // frame headers stay whole. With segments of 1024 bytes the last one starts at 4096, beyond
    // the range 1000 to 1999 that bad.zbx is asked for.
    damaged[damaged.size() - 60] ^= 0x20;  // the last segment's coded bytes
    test::writeFile(dir / "s.zbx", archiveOf(data, 1024));
    test::writeFile(dir / "one.zbx", single);
    test::writeFile(dir / "both.zbx", test::concat(test::concat(archiveOf(data, 700), single), archiveOf(second, 500)));
    test::writeFile(dir / "bad.zbx", damaged);
    // both.zbx holds 5000, 5000 and 3000 bytes in this order. The 5020 bytes from 4990 are thus 10
    // of the first archive, the whole single form in the middle and 10 of the third, and the open
    // range from 9000 ends at 13000.
    const Bytes all = test::concat(test::concat(data, data), second);
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"-d", "--offset=1000", "--length=100", "s.zbx"}, part(data, 1000, 100)},
        {{"-dc", "--offset", "1K", "--length", "2K", "s.zbx"}, part(data, 1024, 2048)},
        {{"-d", "--offset=4900", "s.zbx"}, part(data, 4900, 5000)},
        {{"-d", "--length=10", "s.zbx"}, part(data, 0, 10)},
        {{"-d", "--offset=4990", "--length=1M", "s.zbx"}, part(data, 4990, 10)},
        {{"-d", "--offset=1G", "--length=10", "s.zbx"}, ""},
        {{"-d", "--offset=100", "--length=0", "s.zbx"}, ""},
        {{"-d", "--offset=4000", "--length=50", "one.zbx"}, part(data, 4000, 50)},
        {{"-d", "--offset=4990", "--length=5020", "both.zbx"}, part(all, 4990, 5020)},
        {{"-d", "--offset=9000", "both.zbx"}, part(all, 9000, 5000)},
        {{"-d", "--offset=1000", "--length=1000", "bad.zbx"}, part(data, 1000, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments.back());
        std::vector<std::string> arguments = c.arguments;
        // The archive must be the last argument of a case, since only that one is turned into a
        // path in the temporary directory.
        arguments.back() = (dir / arguments.back()).string();
        Outcome outcome = runProgram(dir, arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
    }
    const std::string archive = (dir / "s.zbx").string(), output = (dir / "part.txt").string();
    Outcome toFile = runProgram(dir, {"-d", "--offset=2000", "--length=30", "-o", output, archive});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(text(test::readFile(dir / "part.txt")), part(data, 2000, 30));
    Outcome again = runProgram(dir, {"-d", "--offset=2000", "-o", output, archive});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "zubrix: " + output + ": already exists; use -f to overwrite\n");
    // A pipe (or a device, /dev/null) as -o is written as it stands, not
    // replaced by a file renamed over it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so cat is started first in the background,
    // and timeout ends it if the program never opens the pipe. The status is saved before wait
    // replaces $?, and wait lets cat finish the file got before the test reads it.
    Outcome toPipe =
        runShell(dir, "timeout 20 cat $D/fifo > $D/got & $Z -d -f --offset=2000 --length=30 -o $D/fifo $D/s.zbx; s=$?; wait; exit $s");
    EXPECT_EQ(toPipe.status, 0) << toPipe.err;
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
    EXPECT_EQ(text(test::readFile(dir / "got")), part(data, 2000, 30));
    // Standard input redirected from a file can seek, so the range works; the next test sends an
    // archive through a pipe and expects a refusal.
    Outcome fromInput = runShell(dir, "$Z -d --offset=10 --length=5 < $D/s.zbx");
    EXPECT_EQ(fromInput.status, 0) << fromInput.err;
    EXPECT_EQ(fromInput.out, part(data, 10, 5));
}

TEST(RangeProgram, RefusalsAndFailures) {
    test::TempDir dir;
    const Bytes data = test::englishText(5000, 62);
    Bytes damaged = archiveOf(data, 1024);
    damaged[damaged.size() - 60] ^= 0x20;
    test::writeFile(dir / "bad.zbx", damaged);
    // An empty err means that the exact message is not compared, only that it names the archive.
    // That case asks for offset 4500, inside the damaged last segment, so it fails while decoding
    // and not while the arguments are checked.
    const struct {
        std::string command;
        std::string err;
    } cases[] = {
        {"cat $D/bad.zbx | $Z -d --offset=1 --length=2",
         "zubrix: (stdin): a range (--offset, --length) is read from an archive that can seek, not a pipe\n"},
        {"$Z --offset=1 $D/bad.zbx", "zubrix: --offset and --length restore a range: they go with -d\n"},
        {"$Z -t --length=1 $D/bad.zbx", "zubrix: --offset and --length restore a range: they go with -d\n"},
        {"$Z -d --offset=1 $D/bad.zbx $D/bad.zbx", "zubrix: --offset and --length take a single FILE\n"},
        {"$Z -d --offset=12x $D/bad.zbx", "zubrix: bad offset '12x' for --offset (a number of bytes with an optional K, M or G)\n"},
        {"$Z -d --offset=1 $D/none.zbx", "zubrix: " + (dir / "none.zbx").string() + ": No such file or directory\n"},
        {"$Z -d --offset=4500 -o $D/out $D/bad.zbx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Outcome outcome = runShell(dir, c.command);
        EXPECT_EQ(outcome.status, 1);
        if (!c.err.empty()) {
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_NE(outcome.err.find("bad.zbx: "), std::string::npos) << outcome.err;
        }
        EXPECT_EQ(outcome.out, "");
    }
    // Nothing is left of a failed -o run.
    std::vector<std::string> left = namesIn(dir.path());
    // The whole listing is compared, so a partly written out, or a temporary file under another
    // name, would fail here as well.
    EXPECT_EQ(left, std::vector<std::string>{"bad.zbx"});
}

}  // namespace
}  // namespace zubrix::detail
