// How the program reads its arguments: which run, which options, which
// lines are refused and with what message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace zubrix::detail {
namespace {

using Action = CommandLine::Action;

// Builds the argument array a main function would get and parses it under the plain program name.
// The vector is taken by value because the name is inserted into it. It ends with this call, so
// only the literals it points to may be relied on afterwards. No environment text is passed here;
// the test of ZUBRIX_OPT calls the parser itself to do that.
CommandLine parse(std::vector<const char*> arguments) {
    // Slot 0 has to hold the program's name, or the first argument would be taken for it. Unlike
    // the argv of main, no null pointer follows the last element, so the parser has to go by the
    // count.
    arguments.insert(arguments.begin(), "zubrix");
    return parseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

// Labels a failing row. The quotes keep an empty argument visible: {"", "a", "b"} prints as '' 'a'
// 'b'.
std::string shown(const std::vector<const char*>& arguments) {
    std::string text;
    for (const char* a : arguments) text += std::string("'") + a + "' ";
    return text;
}

// Covers lines of the N|d form that lead to a run. Only the first character of the mode decides:
// "9abc" is digit 9 and "dummy" means d. Options end at the mode, so in -T1 6 -T2 -h the last two
// are file names and the thread count stays 1.
TEST(CommandLine, RunsTakeOptionsBeforeTheMode) {
    // Units are powers of 1024 with or without the i, so 512MB is expected as 512 * M. They are 64
    // bits wide because 6 * G is 6442450944, more than 32 bits hold.
    constexpr uint64_t K = 1024, M = K << 10, G = M << 10;
    const struct {
        std::vector<const char*> arguments;
        bool compressing;
        // Rows that decompress expect 0 here, since d carries no digit.
        int digit;
        const char *input, *output;
        int threads;
        // Either --segmented or a segment size turns this on. With --segmented alone the size
        // stays 0, while -S 64M gives true and 67108864.
        bool segmented;
        // 0 is also the value when the option is absent, so -M0 and no -M at all look the same.
        // The largest segment size accepted is 2147483646; 2047MiB is 2146435072 and still fits.
        uint64_t segmentSize, memoryLimit;
    } cases[] = {
        {{"6", "a", "b"}, true, 6, "a", "b", 0, false, 0, 0},
        {{"9abc", "a", "b"}, true, 9, "a", "b", 0, false, 0, 0},
        {{"dummy", "a", "b"}, false, 0, "a", "b", 0, false, 0, 0},
        {{"-T1", "6", "a", "b"}, true, 6, "a", "b", 1, false, 0, 0},
        {{"-T", "12", "d", "a", "b"}, false, 0, "a", "b", 12, false, 0, 0},
        {{"--threads=0", "6", "a", "b"}, true, 6, "a", "b", 0, false, 0, 0},
        {{"--threads", "3", "6", "a", "b"}, true, 6, "a", "b", 3, false, 0, 0},
        {{"--segmented", "0", "a", "b"}, true, 0, "a", "b", 0, true, 0, 0},
        {{"-S", "64M", "6", "a", "b"}, true, 6, "a", "b", 0, true, 64 * M, 0},
        {{"-S1G", "6", "a", "b"}, true, 6, "a", "b", 0, true, G, 0},
        {{"--segment-size=300k", "6", "a", "b"}, true, 6, "a", "b", 0, true, 300 * K, 0},
        {{"--segment-size", "2047MiB", "6", "a", "b"}, true, 6, "a", "b", 0, true, 2047 * M, 0},
        {{"-S", "2147483646", "6", "a", "b"}, true, 6, "a", "b", 0, true, 2147483646, 0},
        {{"-M", "6GiB", "-T8", "--segmented", "9", "a", "b"}, true, 9, "a", "b", 8, true, 0, 6 * G},
        {{"--memlimit=512MB", "d", "a", "b"}, false, 0, "a", "b", 0, false, 0, 512 * M},
        {{"-M0", "d", "a", "b"}, false, 0, "a", "b", 0, false, 0, 0},
        {{"-T2", "-T4", "6", "a", "b"}, true, 6, "a", "b", 4, false, 0, 0},  // the last one counts
        // "-" is a file name; after the mode and after "--" nothing is an option.
        {{"6", "-", "-"}, true, 6, "-", "-", 0, false, 0, 0},
        {{"d", "-", "out"}, false, 0, "-", "out", 0, false, 0, 0},
        {{"-T1", "6", "-T2", "-h"}, true, 6, "-T2", "-h", 1, false, 0, 0},
        {{"--", "5", "a", "b"}, true, 5, "a", "b", 0, false, 0, 0},
        {{"-T1", "--", "5", "-", "-x"}, true, 5, "-", "-x", 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        CommandLine command = parse(c.arguments);
        // The other fields are worth comparing only after a line was accepted, so a refused one
        // ends the test here and prints the parser's own message.
        ASSERT_EQ(command.action, Action::run) << shown(c.arguments) << command.error;
        EXPECT_EQ(command.compressing, c.compressing) << shown(c.arguments);
        EXPECT_EQ(command.memoryDigit, c.digit) << shown(c.arguments);
        EXPECT_EQ(command.input, c.input) << shown(c.arguments);
        EXPECT_EQ(command.output, c.output) << shown(c.arguments);
        EXPECT_EQ(command.options.threads, c.threads) << shown(c.arguments);
        EXPECT_EQ(command.options.segmented, c.segmented) << shown(c.arguments);
        EXPECT_EQ(command.options.segmentSize, c.segmentSize) << shown(c.arguments);
        EXPECT_EQ(command.options.memoryLimit, c.memoryLimit) << shown(c.arguments);
    }
}

// Covers lines that must not lead to a run. Reading goes from left to right and stops at the first
// option that settles the result: -V -x gives the version although -x is unknown, and the group
// -hV gives help.
TEST(CommandLine, WrongLinesGiveUsageHelpVersionOrOneErrorLine) {
    const struct {
        std::vector<const char*> arguments;
        Action action;
        // The whole message without a line end, or empty for usage, help and version. An unknown
        // long option is named without its value, so --thread=2 is reported as '--thread'.
        // Abbreviations are not accepted in this form, though the other form takes --thr=2. Among
        // the bad sizes, 2G is 2147483648, two above the limit, and 99999999999G is about 1.07e20,
        // more than 64 bits hold.
        const char* error;
    } cases[] = {
        // Three arguments without "-" are read as they always were: no options.
        {{"--segmented", "6", "a"}, Action::usage, ""},
        {{"x", "a", "b"}, Action::usage, ""},
        {{"", "a", "b"}, Action::usage, ""},
        {{"-T1", "6", "a"}, Action::usage, ""},
        {{"-T1", "6", "a", "b", "c"}, Action::usage, ""},
        {{"-T1", "D", "a", "b"}, Action::usage, ""},
        {{"-", "a", "b"}, Action::usage, ""},
        {{"-h"}, Action::help, ""},
        {{"--help", "6", "a", "b"}, Action::help, ""},
        {{"-T1", "-hV"}, Action::help, ""},
        {{"-V", "-x"}, Action::version, ""},
        {{"-V"}, Action::version, ""},
        {{"--version"}, Action::version, ""},
        {{"-x", "6", "a", "b"}, Action::error, "zubrix: unknown option '-x' (see zubrix --help)"},
        {{"--thread=2", "6", "a", "b"}, Action::error, "zubrix: unknown option '--thread' (see zubrix --help)"},
        {{"-T"}, Action::error, "zubrix: option '-T' needs a value"},
        {{"--memlimit"}, Action::error, "zubrix: option '--memlimit' needs a value"},
        {{"--segmented=1", "6", "a", "b"}, Action::error, "zubrix: option '--segmented' takes no value"},
        {{"--help=x"}, Action::error, "zubrix: option '--help' takes no value"},
        {{"-Tx", "6", "a", "b"}, Action::error,
         "zubrix: bad thread count 'x' for -T (a whole number, 0 for as many as pay)"},
        {{"--threads=-1", "6", "a", "b"}, Action::error,
         "zubrix: bad thread count '-1' for --threads (a whole number, 0 for as many as pay)"},
        {{"-T", "99999999999", "6", "a", "b"}, Action::error,
         "zubrix: bad thread count '99999999999' for -T (a whole number, 0 for as many as pay)"},
        {{"--threads=", "6", "a", "b"}, Action::error,
         "zubrix: bad thread count '' for --threads (a whole number, 0 for as many as pay)"},
        {{"-S", "0", "6", "a", "b"}, Action::error,
         "zubrix: bad segment size '0' for -S (1 byte to 2147483646 bytes, with an optional K, M or G)"},
        {{"-S2G", "6", "a", "b"}, Action::error,
         "zubrix: bad segment size '2G' for -S (1 byte to 2147483646 bytes, with an optional K, M or G)"},
        {{"--segment-size=64X", "6", "a", "b"}, Action::error,
         "zubrix: bad segment size '64X' for --segment-size (1 byte to 2147483646 bytes, with an optional K, M or "
         "G)"},
        {{"-S", "M", "6", "a", "b"}, Action::error,
         "zubrix: bad segment size 'M' for -S (1 byte to 2147483646 bytes, with an optional K, M or G)"},
        {{"-M", "16EiB", "6", "a", "b"}, Action::error,
         "zubrix: bad memory limit '16EiB' for -M (a number of bytes with an optional K, M or G; 0 for what is "
         "available)"},
        {{"-M", "99999999999G", "6", "a", "b"}, Action::error,
         "zubrix: bad memory limit '99999999999G' for -M (a number of bytes with an optional K, M or G; 0 for what is "
         "available)"},
        {{"-M", "1Gb", "6", "a", "b"}, Action::error,
         "zubrix: bad memory limit '1Gb' for -M (a number of bytes with an optional K, M or G; 0 for what is "
         "available)"},
    };
    for (const auto& c : cases) {
        CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action) << shown(c.arguments);
        // Compared for the rows without an error too, so usage, help and version must leave the
        // message empty.
        EXPECT_EQ(command.error, c.error) << shown(c.arguments);
    }
}

// Every line that is not of the N|d form: options and files in any order,
// grouped, abbreviated; the program's name can choose the operation.
TEST(CommandLine, OtherLinesAreReadAsTheConventionalForm) {
    using Operation = CommandLine::Operation;
    // Short names to keep the rows narrow; testing and listing are spelled out where they occur.
    const Operation z = Operation::compress, d = Operation::decompress;
    // Rows fill these members by position and stop after the last one that differs from its
    // default. {{"-T1"}, z, 6, {}, false, true, 1} names two defaults only to reach threads. A new
    // member therefore belongs at the end, or the values of the longer rows shift. When operations
    // conflict the last one wins: -z -d --compress compresses.
    const struct {
        std::vector<const char*> arguments;  // after the program's name
        Operation operation;
        // 6 when no digit is given, for decompression as well, where the N|d form leaves 0.
        int digit;
        std::vector<std::string> files;
        bool toStandardOutput = false;
        // This form is segmented by default and --single turns that off, even after -S 64K.
        bool segmented = true;
        int threads = 0;
        // Only the last part of the path counts, so /usr/bin/unzubrix decompresses. Under that
        // name 6 a b are three files and not a mode with two names. As zubrixcat the output goes
        // to standard output, and still does when -z changes the operation.
        const char* program = "zubrix";
        const char* outputFile = "";
        bool removeInput = false, force = false;
        // The row with -qv and then -v expects 1, so the q counts against the two v's.
        int verbosity = 0;
    } cases[] = {
        {{}, z, 6, {}},
        {{"-T1"}, z, 6, {}, false, true, 1},
        {{"-5", "a", "b"}, z, 5, {"a", "b"}},
        {{"-5", "a", "b", "c"}, z, 5, {"a", "b", "c"}},
        {{"-d", "-f", "f.zbx"}, d, 6, {"f.zbx"}, false, true, 0, "zubrix", "", false, true},
        {{"-dkc", "f.zbx"}, d, 6, {"f.zbx"}, true},
        {{"f", "-9T4"}, z, 9, {"f"}, false, true, 4},
        {{"f", "--thr=2", "-qv", "-v", "g"}, z, 6, {"f", "g"}, false, true, 2, "zubrix", "", false, false, 1},
        {{"--single", "-1", "f"}, z, 1, {"f"}, false, false},
        {{"-S", "64K", "--single", "f"}, z, 6, {"f"}, false, false},
        {{"-z", "-d", "--compress", "-", "--", "-f"}, z, 6, {"-", "-f"}},
        {{"-t", "a"}, Operation::test, 6, {"a"}},
        {{"-d", "--list", "a"}, Operation::list, 6, {"a"}},
        {{"--output=out", "--rm", "in"}, z, 6, {"in"}, false, true, 0, "zubrix", "out", true},
        {{"-o", "out", "in"}, z, 6, {"in"}, false, true, 0, "zubrix", "out"},
        {{"6", "a", "b"}, d, 6, {"6", "a", "b"}, false, true, 0, "/usr/bin/unzubrix"},
        {{"f.zbx"}, d, 6, {"f.zbx"}, true, true, 0, "zubrixcat"},
        {{"-z", "f"}, z, 6, {"f"}, true, true, 0, "zubrixcat"},
    };
    for (const auto& c : cases) {
        // The table is const, so the name goes into a copy. parse() would not do here, as it fixes
        // the name to zubrix.
        std::vector<const char*> argv = c.arguments;
        argv.insert(argv.begin(), c.program);
        CommandLine command = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(command.action, Action::run) << shown(c.arguments) << command.error;
        // Tells the two forms apart; without it a line taken for the N|d form could pass on the
        // other values alone.
        EXPECT_TRUE(command.conventional) << shown(c.arguments);
        EXPECT_EQ(command.operation, c.operation) << shown(c.arguments);
        EXPECT_EQ(command.memoryDigit, c.digit) << shown(c.arguments);
        // Files keep the order of the line. "-" counts as a file, and after "--" so does -f.
        EXPECT_EQ(command.files, c.files) << shown(c.arguments);
        EXPECT_EQ(command.toStandardOutput, c.toStandardOutput) << shown(c.arguments);
        // Either field selects the segmented form, so either one satisfies a row that expects it.
        // A row that expects false needs both cleared, which is what --single after -S 64K has to
        // do.
        EXPECT_EQ(command.options.segmented || command.options.segmentSize != 0, c.segmented) << shown(c.arguments);
        EXPECT_EQ(command.options.threads, c.threads) << shown(c.arguments);
        EXPECT_EQ(command.outputFile, c.outputFile) << shown(c.arguments);
        EXPECT_EQ(command.removeInput, c.removeInput) << shown(c.arguments);
        EXPECT_EQ(command.force, c.force) << shown(c.arguments);
        EXPECT_EQ(command.verbosity, c.verbosity) << shown(c.arguments);
    }

    // Lines of this form that do not run, and lines that fall to the N|d form instead. -T1 a b c
    // gives usage while -5 a b c above runs with three files; they differ only in the option.
    const struct {
        std::vector<const char*> arguments;
        Action action;
        // A long option that is recognized is named in full, so --out is reported as '--output'.
        // One that is ambiguous or unknown is named as typed: --s could be --segmented,
        // --segment-size or --single. In the group -kx only the letter at fault is named.
        const char* error;
    } refused[] = {
        {{"-h", "a", "b"}, Action::help, ""},
        {{"a", "--version", "-x", "b"}, Action::version, ""},
        {{"-x", "a"}, Action::error, "zubrix: unknown option '-x' (see zubrix --help)"},
        {{"--keep", "-kx", "a"}, Action::error, "zubrix: unknown option '-x' (see zubrix --help)"},
        {{"a", "--frob"}, Action::error, "zubrix: unknown option '--frob' (see zubrix --help)"},
        {{"--s", "a"}, Action::error, "zubrix: option '--s' is ambiguous (see zubrix --help)"},
        {{"--rm=1", "a"}, Action::error, "zubrix: option '--rm' takes no value"},
        {{"a", "-o"}, Action::error, "zubrix: option '-o' needs a value"},
        {{"a", "--out"}, Action::error, "zubrix: option '--output' needs a value"},
        {{"a", "-Tx"}, Action::error, "zubrix: bad thread count 'x' for -T (a whole number, 0 for as many as pay)"},
        {{"a", "--segment-s=0"}, Action::error,
         "zubrix: bad segment size '0' for --segment-size (1 byte to 2147483646 bytes, with an optional K, M or G)"},
        {{"-o", "x", "a", "b"}, Action::error, "zubrix: -o names the output of a single FILE"},
        {{"-c", "-o", "x", "a"}, Action::error, "zubrix: -o and -c both name the output"},
        // A lone digit or d as the first file: the N|d form, read as that form is.
        {{"-k", "6", "a", "b"}, Action::error, "zubrix: unknown option '-k' (see zubrix --help)"},
        {{"-k", "d"}, Action::error, "zubrix: unknown option '-k' (see zubrix --help)"},
        {{"--", "6"}, Action::usage, ""},
        {{"-T1", "a", "b", "c"}, Action::usage, ""},
    };
    for (const auto& c : refused) {
        CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action) << shown(c.arguments);
        EXPECT_EQ(command.error, c.error) << shown(c.arguments);
    }
}

// ZUBRIX_OPT: options read before the line's, which win; never files, and
// never read by the N|d form, whose archives depend on the line alone.
TEST(CommandLine, EnvironmentOptionsComeBeforeTheLine) {
    const struct {
        // Split at spaces, tabs and line ends: " -1\t-T2\n" holds two options. A value has to
        // stand in the same text, so a final -T fails and does not take g from the line.
        const char* environment;
        std::vector<const char*> arguments;
        Action action;
        bool conventional;
        int digit, threads;
        // A fault in the environment text carries the prefix "ZUBRIX_OPT: " and one on the line
        // does not, which tells the user where to look.
        const char* error;
    } cases[] = {
        {"-9", {"f"}, Action::run, true, 9, 0, ""},
        {" -1\t-T2\n", {"f"}, Action::run, true, 1, 2, ""},
        {"--best -T3", {"-2", "f"}, Action::run, true, 2, 3, ""},
        {"--fast", {}, Action::run, true, 0, 0, ""},
        {"", {"--best", "f"}, Action::run, true, 9, 0, ""},
        {"-1", {"-d", "f.zbx"}, Action::run, true, 1, 0, ""},
        {"-9 -T2", {"6", "a", "b"}, Action::run, false, 6, 0, ""},
        {"-9", {"d", "a", "b"}, Action::run, false, 0, 0, ""},
        {"f", {"g"}, Action::error, true, 6, 0, "zubrix: ZUBRIX_OPT: 'f' is no option; it takes options only"},
        {"-- f", {"g"}, Action::error, true, 6, 0, "zubrix: ZUBRIX_OPT: 'f' is no option; it takes options only"},
        {"-x", {"g"}, Action::error, true, 6, 0, "zubrix: ZUBRIX_OPT: unknown option '-x' (see zubrix --help)"},
        {"-T", {"g"}, Action::error, true, 6, 0, "zubrix: ZUBRIX_OPT: option '-T' needs a value"},
        {"-Ty", {"g"}, Action::error, true, 6, 0,
         "zubrix: ZUBRIX_OPT: bad thread count 'y' for -T (a whole number, 0 for as many as pay)"},
        {"-1", {"g", "-x"}, Action::error, true, 1, 0, "zubrix: unknown option '-x' (see zubrix --help)"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = c.arguments;
        argv.insert(argv.begin(), "zubrix");
        CommandLine command = parseCommandLine(static_cast<int>(argv.size()), argv.data(), c.environment);
        EXPECT_EQ(command.action, c.action) << c.environment << " | " << shown(c.arguments);
        EXPECT_EQ(command.error, c.error) << c.environment << " | " << shown(c.arguments);
        // The form, digit and thread count in the error rows are placeholders that are never
        // compared.
        if (c.action != Action::run) continue;
        EXPECT_EQ(command.conventional, c.conventional) << c.environment << " | " << shown(c.arguments);
        EXPECT_EQ(command.memoryDigit, c.digit) << c.environment << " | " << shown(c.arguments);
        EXPECT_EQ(command.options.threads, c.threads) << c.environment << " | " << shown(c.arguments);
    }
}

// The list is kept by hand, so a new option has to be added here to be covered. Short options are
// searched with the comma that follows them in the text, since a bare -s or -t could also match
// inside a long option's name.
TEST(CommandLine, HelpNamesEveryOption) {
    const std::string help = helpText();
    for (const char* option : {"-T,", "--threads=N", "-S,", "--segment-size=SIZE", "--segmented", "-M,",
                               "--memlimit=SIZE", "-h,", "--help", "-V,", "--version", "\"-\"", "-z,", "-d,",
                               "--uncompress", "-t,", "-l,", "-c,", "-o,", "-k,", "--rm", "-f,", "-v,", "-q,",
                               "--single", "-0 ... -9", "--fast", "--best", "ZUBRIX_OPT", ".tzbx", "./6"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // The text must end its last line, so that what a terminal prints next starts on a line of its
    // own.
    EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace zubrix::detail
