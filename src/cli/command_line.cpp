#include "cli/command_line.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace zubrix {

namespace {

using Action = CommandLine::Action;

// Makes `command` the error and returns false, ending the reading of options.
bool refuse(CommandLine& command, const std::string& line) {
    command = CommandLine{};
    command.action = Action::error;
    command.error = "zubrix: " + line;
    return false;
}

// A whole number of at most `limit`; false for anything else.
bool parseCount(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A byte count with an optional binary suffix: 64K, 64KiB, 64KB, 64k, ... G.
bool parseSize(const std::string& text, uint64_t& value) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::string suffix = text.substr(digits);
    int shift = 0;
    if (!suffix.empty()) {
        switch (std::toupper(static_cast<unsigned char>(suffix[0]))) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            default: return false;
        }
        std::string rest = suffix.substr(1);
        if (!rest.empty() && rest != "iB" && rest != "B") return false;
    }
    if (!parseCount(text.substr(0, digits), UINT64_MAX >> shift, value)) return false;
    value <<= shift;
    return true;
}

enum class Kind { threads, segmentSize, segmented, memoryLimit, help, version };

struct OptionSpec {
    Kind kind;
    char shortName;  // 0: long form only
    const char* longName;
    bool takesValue;
};

const OptionSpec kOptions[] = {
    {Kind::threads, 'T', "threads", true},         {Kind::segmentSize, 'S', "segment-size", true},
    {Kind::segmented, 0, "segmented", false},      {Kind::memoryLimit, 'M', "memlimit", true},
    {Kind::help, 'h', "help", false},              {Kind::version, 'V', "version", false},
};

// Applies one option to `command`; false with command.error set when its
// value is bad. `shown` is the option as the user wrote it, for messages.
bool apply(const OptionSpec& option, const std::string& shown, const std::string& value, CommandLine& command) {
    uint64_t number = 0;
    switch (option.kind) {
        case Kind::threads:
            if (!parseCount(value, INT_MAX, number))
                return refuse(command, "bad thread count '" + value + "' for " + shown +
                                           " (a whole number, 0 for as many as pay)");
            command.options.threads = static_cast<int>(number);
            return true;
        case Kind::segmentSize:
            if (!parseSize(value, number) || number == 0 || number > kMaxSegmentSize)
                return refuse(command, "bad segment size '" + value + "' for " + shown +
                                           " (1 byte to 2147483646 bytes, with an optional K, M or G)");
            command.options.segmented = true;
            command.options.segmentSize = number;
            return true;
        case Kind::segmented: command.options.segmented = true; return true;
        case Kind::memoryLimit:
            if (!parseSize(value, number))
                return refuse(command, "bad memory limit '" + value + "' for " + shown +
                                           " (a number of bytes with an optional K, M or G; 0 for what is available)");
            command.options.memoryLimit = number;
            return true;
        case Kind::help: command.action = Action::help; return true;
        case Kind::version: command.action = Action::version; return true;
    }
    return true;
}

// Reads the long option arguments[next - 1] ("--name" or "--name=value"),
// taking its value from arguments[next] when it needs one and has none.
// False when the reading of options ends: an error, -h or -V.
bool takeLongOption(const std::vector<std::string>& arguments, std::size_t& next, CommandLine& command) {
    const std::string& argument = arguments[next - 1];
    std::size_t equals = argument.find('=');
    std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const OptionSpec* option = nullptr;
    for (const OptionSpec& o : kOptions)
        if (name == o.longName) option = &o;
    const std::string shown = "--" + name;
    if (option == nullptr) return refuse(command, "unknown option '" + shown + "' (see zubrix --help)");
    std::string value;
    if (!option->takesValue) {
        if (equals != std::string::npos) return refuse(command, "option '" + shown + "' takes no value");
    } else if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
    } else if (next < arguments.size()) {
        value = arguments[next++];
    } else {
        return refuse(command, "option '" + shown + "' needs a value");
    }
    return apply(*option, shown, value, command) && command.action == Action::usage;
}

// Reads the short options of arguments[next - 1] ("-T4", "-hV"): one that
// takes a value takes the rest of the argument, or the next argument when
// nothing is left. Returns as takeLongOption() does.
bool takeShortOptions(const std::vector<std::string>& arguments, std::size_t& next, CommandLine& command) {
    const std::string& argument = arguments[next - 1];
    for (std::size_t i = 1; i < argument.size(); ++i) {
        const OptionSpec* option = nullptr;
        for (const OptionSpec& o : kOptions)
            if (o.shortName != 0 && argument[i] == o.shortName) option = &o;
        const std::string shown = std::string("-") + argument[i];
        if (option == nullptr) return refuse(command, "unknown option '" + shown + "' (see zubrix --help)");
        if (!option->takesValue) {
            if (!apply(*option, shown, "", command) || command.action != Action::usage) return false;
            continue;
        }
        std::string value;
        if (i + 1 < argument.size())
            value = argument.substr(i + 1);
        else if (next < arguments.size())
            value = arguments[next++];
        else
            return refuse(command, "option '" + shown + "' needs a value");
        return apply(*option, shown, value, command);
    }
    return true;
}

// A lone digit or "d": the mode of the N|d form.
bool isMode(const std::string& argument) {
    return argument.size() == 1 && (std::isdigit(static_cast<unsigned char>(argument[0])) || argument[0] == 'd');
}

// A name the file system has (a file, a directory, a link, dangling or not).
bool namesAFile(const std::string& argument) {
    struct stat info {};
    return lstat(argument.c_str(), &info) == 0;
}

// The N|d form: options first, then the mode and two names. `threeOperands`
// tells whether exactly three arguments followed the options. A first of
// the three that names an existing file, other than a lone digit or "d",
// makes them three files (as a shell glob gives them), not this form: the
// result is then the usage with `threeOperands` false.
CommandLine parseModeForm(const std::vector<std::string>& arguments, bool& threeOperands) {
    CommandLine command;
    threeOperands = false;
    std::size_t next = 0;
    // Three arguments without "-" are read as they always were, unless the
    // first is an option: then the line has options and two names.
    bool plain = arguments.size() == 3 && arguments[0].rfind('-', 0) != 0;
    for (const std::string& a : arguments) plain = plain && a != kStandardStream;
    while (!plain && next < arguments.size()) {
        const std::string& argument = arguments[next];
        if (argument == "--") {
            ++next;
            break;
        }
        if (argument.size() < 2 || argument[0] != '-') break;
        ++next;
        bool more = argument[1] == '-' ? takeLongOption(arguments, next, command)
                                       : takeShortOptions(arguments, next, command);
        if (!more) return command;
    }
    if (arguments.size() - next != 3) return command;  // usage
    if (!isMode(arguments[next]) && namesAFile(arguments[next])) return command;
    threeOperands = true;
    command.input = arguments[next + 1];
    command.output = arguments[next + 2];
    int mode = static_cast<unsigned char>(arguments[next][0]);
    command.compressing = std::isdigit(mode) != 0;
    if (!command.compressing && mode != 'd') return command;  // usage, "" included: its first character is 0
    command.memoryDigit = command.compressing ? mode - '0' : 0;
    command.action = Action::run;
    return command;
}

// Codes for the long options without a short one.
enum LongOnly { kRemove = 256, kSingle, kSegmented, kOffset, kLength };

const struct option kLongOptions[] = {
    {"compress", no_argument, nullptr, 'z'},   {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'}, {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},       {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},  {"output", required_argument, nullptr, 'o'},
    {"keep", no_argument, nullptr, 'k'},       {"rm", no_argument, nullptr, kRemove},
    {"force", no_argument, nullptr, 'f'},      {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},      {"single", no_argument, nullptr, kSingle},
    {"segmented", no_argument, nullptr, kSegmented}, {"segment-size", required_argument, nullptr, 'S'},
    {"threads", required_argument, nullptr, 'T'}, {"memlimit", required_argument, nullptr, 'M'},
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
    {"fast", no_argument, nullptr, '0'},       {"best", no_argument, nullptr, '9'},
    {"offset", required_argument, nullptr, kOffset}, {"length", required_argument, nullptr, kLength},
    {nullptr, 0, nullptr, 0},
};
// The leading '-' hands over each file in its place (code 1), whatever
// POSIXLY_CORRECT says; the ':' has a missing value reported apart from an
// unknown option.
const char kShortOptions[] = "-:0123456789zdtlco:kfvqS:T:M:hV";

std::string longName(int code) {
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o)
        if (o->val == code) return o->name;
    return "";
}

// The message for an argument getopt_long refused: `code` is '?' or ':',
// `argument` the last one it took (for a missing value, the option itself).
std::string refusal(int code, const char* argument) {
    const bool isLong = std::strncmp(argument, "--", 2) == 0;
    if (code == ':')
        return "option '" + (isLong ? "--" + longName(optopt) : std::string("-") + static_cast<char>(optopt)) +
               "' needs a value";
    // optopt holds an unknown short option, or the code of a long option
    // given a value it does not take; it is 0 for an unknown long option.
    if (optopt != 0 && longName(optopt).empty() && std::strchr(kShortOptions, optopt) == nullptr)
        return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "' (see zubrix --help)";
    if (optopt != 0) return "option '--" + longName(optopt) + "' takes no value";
    std::string name(argument + 2, std::strcspn(argument + 2, "="));
    int matches = 0;
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o)
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0) ++matches;
    if (matches > 1) return "option '--" + name + "' is ambiguous (see zubrix --help)";
    return "unknown option '--" + name + "' (see zubrix --help)";
}

// The words of ZUBRIX_OPT, parted by blanks, tabs and newlines.
std::vector<std::string> wordsOf(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = text;; ++c) {
        if (*c != '\0' && std::strchr(" \t\n", *c) == nullptr) {
            word += *c;
            continue;
        }
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*c == '\0') break;
    }
    return words;
}

// The conventional form: the options of `environment` (ZUBRIX_OPT), then
// the line. The first error, -h or -V in that order decides the action;
// the reading goes on to collect the files.
CommandLine parseConventional(int argc, const char* const* argv, const std::string& program,
                              const char* environment) {
    CommandLine command;
    command.conventional = true;
    command.action = Action::run;
    command.memoryDigit = 6;
    if (program == "unzubrix" || program == "zubrixcat") command.operation = CommandLine::Operation::decompress;
    command.toStandardOutput = program == "zubrixcat";
    bool single = false;

    bool decided = false;
    auto decide = [&](Action action, const std::string& error = "") {
        if (decided) return;
        decided = true;
        if (action == Action::error) {
            CommandLine refused;
            refuse(refused, error);
            command.action = Action::error;
            command.error = refused.error;
        } else {
            command.action = action;
        }
    };
    // Reads one argument vector; `from` names where it came from in messages.
    auto read = [&](std::vector<std::string> copies, const std::string& from) {
        std::vector<char*> pointers;
        for (std::string& a : copies) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        const int count = static_cast<int>(copies.size());
        optind = 0;  // a fresh scan (GNU), also of a second line in the same process
        opterr = 0;
        for (;;) {
            int longIndex = -1;
            int code = getopt_long(count, pointers.data(), kShortOptions, kLongOptions, &longIndex);
            if (code == -1) break;
            const std::string shown = longIndex >= 0 ? std::string("--") + kLongOptions[longIndex].name
                                                     : std::string("-") + static_cast<char>(code);
            const std::string value = optarg != nullptr ? optarg : "";
            switch (code) {
                case 1: command.files.push_back(value); break;
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                    command.memoryDigit = code - '0';
                    break;
                case 'z': command.operation = CommandLine::Operation::compress; break;
                case 'd': command.operation = CommandLine::Operation::decompress; break;
                case 't': command.operation = CommandLine::Operation::test; break;
                case 'l': command.operation = CommandLine::Operation::list; break;
                case 'c': command.toStandardOutput = true; break;
                case 'o': command.outputFile = value; break;
                case 'k': break;  // the input is kept unless --rm
                case kRemove: command.removeInput = true; break;
                case 'f': command.force = true; break;
                case 'v': ++command.verbosity; break;
                case 'q': --command.verbosity; break;
                case kSingle:  // the last choice of form counts
                    single = true;
                    command.options.segmentSize = 0;
                    break;
                case kSegmented: single = false; break;
                case 'h': decide(Action::help); break;
                case 'V': decide(Action::version); break;
                case kOffset: case kLength: {
                    uint64_t number = 0;
                    if (!parseSize(value, number)) {
                        decide(Action::error, from + "bad " + shown.substr(2) + " '" + value + "' for " + shown +
                                                  " (a number of bytes with an optional K, M or G)");
                        break;
                    }
                    command.range = true;
                    (code == kOffset ? command.rangeOffset : command.rangeLength) = number;
                    break;
                }
                case 'S': case 'T': case 'M': {
                    // The N|d form's reading of values, messages included.
                    const OptionSpec* known = nullptr;
                    for (const OptionSpec& o : kOptions)
                        if (o.shortName == code) known = &o;
                    CommandLine applied = command;
                    const std::size_t prefix = std::strlen("zubrix: ");
                    if (!apply(*known, shown, value, applied)) decide(Action::error, from + applied.error.substr(prefix));
                    else command.options = applied.options;
                    if (code == 'S') single = false;
                    break;
                }
                default: decide(Action::error, from + refusal(code, pointers[optind - 1])); break;
            }
        }
        for (int i = optind; i < count; ++i) command.files.push_back(pointers[i]);  // those after "--"
    };
    if (environment != nullptr) {
        std::vector<std::string> words = wordsOf(environment);
        words.insert(words.begin(), program);
        read(words, "ZUBRIX_OPT: ");
        if (!command.files.empty())
            decide(Action::error, "ZUBRIX_OPT: '" + command.files[0] + "' is no option; it takes options only");
        command.files.clear();
    }
    read(std::vector<std::string>(argv, argv + argc), "");
    command.options.segmented = !single;
    if (!command.outputFile.empty() && command.files.size() > 1)
        decide(Action::error, "-o names the output of a single FILE");
    if (!command.outputFile.empty() && command.toStandardOutput)
        decide(Action::error, "-o and -c both name the output");
    if (command.range && command.operation != CommandLine::Operation::decompress)
        decide(Action::error, "--offset and --length restore a range: they go with -d");
    if (command.range && command.files.size() > 1) decide(Action::error, "--offset and --length take a single FILE");
    return command;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, const char* environment) {
    std::string program = argc > 0 ? argv[0] : "zubrix";
    program = program.substr(program.rfind('/') + 1);
    if (program == "unzubrix" || program == "zubrixcat") return parseConventional(argc, argv, program, environment);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool threeOperands = false;
    CommandLine modeForm = parseModeForm(arguments, threeOperands);
    // Options of that form alone, then three arguments: the N|d form, as
    // it always was read.
    if (modeForm.action != Action::error && (modeForm.action != Action::usage || threeOperands)) return modeForm;
    CommandLine conventional = parseConventional(argc, argv, program, environment);
    // A first file that is a lone digit or "d" makes the line the N|d form
    // with the wrong arguments, and that form's reading stands.
    if (!conventional.files.empty() && isMode(conventional.files[0])) return modeForm;
    return conventional;
}

std::string helpText() {
    const std::string segment = std::to_string(kDefaultSegmentSize >> 20);
    return "Usage: zubrix [OPTION]... N INPUT OUTPUT   compress INPUT into the archive OUTPUT\n"
           "       zubrix [OPTION]... d INPUT OUTPUT   restore INPUT's data into OUTPUT\n"
           "       zubrix [OPTION]... [FILE]...        the conventional form:\n"
           "\n"
           "Compress each FILE to FILE.zbx, or with -d restore FILE.zbx to FILE (and\n"
           "FILE.tzbx to FILE.tar); the input is kept unless --rm. No FILE, or \"-\",\n"
           "reads standard input and writes standard output (as tar -I zubrix calls it).\n"
           "unzubrix is zubrix -d, zubrixcat is zubrix -dc. Options in the environment\n"
           "variable ZUBRIX_OPT (ZUBRIX_OPT=-9) are read before those of the line.\n"
           "\n"
           "  -z, --compress           compress (the default)\n"
           "  -d, --decompress         restore (also --uncompress)\n"
           "  -t, --test               check each archive, write nothing\n"
           "  -l, --list               list each archive's form and sizes; -lv each segment\n"
           "  -c, --stdout             write to standard output, keep the input\n"
           "  -o, --output=FILE        write the output of a single input to FILE\n"
           "  -k, --keep               keep the input (the default)\n"
           "      --rm                 remove the input once its output is complete\n"
           "  -f, --force              overwrite outputs, take links and files that are not\n"
           "                           regular\n"
           "  -0 ... -9                the memory digit: each model takes 4+3*2^N MB\n"
           "                           (7 MB to 1540 MB); the default is -6, 196 MB\n"
           "      --fast, --best       -0 and -9\n"
           "  -v, --verbose            a line per file: sizes, ratio, speed and time\n"
           "  -q, --quiet              no warnings\n"
           "\n"
           "Archive forms (restoring recognises both):\n"
           "      --segmented          independent segments of " + segment + " MiB, coded on\n"
           "                           several cores both ways, checksummed, any size\n"
           "                           (the default of this form)\n"
           "  -S, --segment-size=SIZE  the segmented form with segments of SIZE bytes\n"
           "      --single             one model over the whole input, below 2 GiB\n"
           "\n"
           "      --offset=SIZE        with -d: restore from this uncompressed offset on\n"
           "      --length=SIZE        with -d: restore at most SIZE bytes; a range goes to\n"
           "                           -o FILE or standard output, decoding only the\n"
           "                           segments it covers of a seekable segmented archive\n"
           "  -T, --threads=N          use at most N threads; 0 (the default) as many as pay\n"
           "  -M, --memlimit=SIZE      keep all models and buffers within SIZE bytes; 0 (the\n"
           "                           default) means what the system has available\n"
           "  -h, --help               print this text and exit\n"
           "  -V, --version            print the version and exit\n"
           "  --                       end the options\n"
           "\n"
           "SIZE is a number of bytes with an optional suffix K, M or G (KiB, MiB, GiB).\n"
           "Options and files may come in any order; short options may be grouped (-dkc).\n"
           "\n"
           "The N|d form, read as it always was: N is the memory digit, d restores. It\n"
           "writes the single form unless --segmented or -S is given; only -T, -S,\n"
           "--segmented, -M, -h and -V may come, before the mode; INPUT or OUTPUT \"-\"\n"
           "is standard input or output.\n"
           "\n"
           "How a line is read: exactly three arguments, alone or after options of the\n"
           "N|d form only, are the N|d form, unless the first names an existing file and\n"
           "is not a lone digit or d: zubrix 2024.log 2025.log 2026.log compresses three\n"
           "files, zubrix 9x in out compresses in when there is no file 9x. A line whose\n"
           "first file is a lone digit or d is the N|d form too: name such files ./6 or\n"
           "./d. Add an option of the conventional form (-z) to read three other names\n"
           "as files whether or not they exist. Every other line is the conventional\n"
           "form.\n"
           "\n"
           "Exit status: 0 when every file succeeded, 1 when any failed.\n"
           "\n"
           "Examples:\n"
           "  zubrix notes.txt                      write notes.txt.zbx\n"
           "  zubrix -d notes.txt.zbx               restore notes.txt\n"
           "  tar -I zubrix -cf dir.tar.zbx dir     and tar -I zubrix -xf dir.tar.zbx\n"
           "  zubrix -d --offset=1G --length=1M x.zbx   a MiB from 1 GiB on, to stdout\n"
           "  zubrix -9 -T1 data.bin                compress on one core with 1540 MB\n"
           "  zubrix 6 notes.txt notes.zbx          the N|d form: the single form\n";
}

}  // namespace zubrix
