#include "cli/command_line.h"

#include <cctype>
#include <climits>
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

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    CommandLine command;

    std::size_t next = 0;
    bool plain = arguments.size() == 3;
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
    command.input = arguments[next + 1];
    command.output = arguments[next + 2];
    int mode = static_cast<unsigned char>(arguments[next][0]);
    command.compressing = std::isdigit(mode) != 0;
    if (!command.compressing && mode != 'd') return command;  // usage, "" included: its first character is 0
    command.memoryDigit = command.compressing ? mode - '0' : 0;
    command.action = Action::run;
    return command;
}

std::string helpText() {
    const std::string segment = std::to_string(kDefaultSegmentSize >> 20);
    return "Usage: zubrix [OPTION]... N INPUT OUTPUT   compress INPUT into the archive OUTPUT\n"
           "       zubrix [OPTION]... d INPUT OUTPUT   restore INPUT's data into OUTPUT\n"
           "\n"
           "N is the memory digit 0..9: each model takes 4+3*2^N MB (7 MB to 1540 MB);\n"
           "restoring takes the same, read from the archive. INPUT or OUTPUT \"-\" is\n"
           "standard input or output; messages then go to standard error.\n"
           "\n"
           "Archive forms (restoring recognises both):\n"
           "  (default)                one model over the whole input, below 2 GiB\n"
           "      --segmented          independent segments of " + segment + " MiB, coded on\n"
           "                           several cores both ways, checksummed, any size\n"
           "  -S, --segment-size=SIZE  the segmented form with segments of SIZE bytes\n"
           "\n"
           "Options:\n"
           "  -T, --threads=N          use at most N threads; 0 (the default) as many as pay\n"
           "  -M, --memlimit=SIZE      keep all models and buffers within SIZE bytes; 0 (the\n"
           "                           default) means what the system has available\n"
           "  -h, --help               print this text and exit\n"
           "  -V, --version            print the version and exit\n"
           "  --                       end the options\n"
           "\n"
           "SIZE is a number of bytes with an optional suffix K, M or G (KiB, MiB, GiB).\n"
           "\n"
           "Examples:\n"
           "  zubrix 6 notes.txt notes.zbx          compress with 196 MB\n"
           "  zubrix d notes.zbx notes.txt          restore it\n"
           "  zubrix -T1 9 data.bin data.zbx        compress on one core with 1540 MB\n"
           "  tar -c dir | zubrix --segmented 6 - - > dir.tar.zbx\n"
           "  zubrix d dir.tar.zbx - | tar -t\n";
}

}  // namespace zubrix
