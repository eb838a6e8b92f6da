// The program's arguments: [OPTION]... MODE INPUT OUTPUT.
//
// Exactly three arguments, none of them "-", are read as they always were:
// only the mode's first character counts (a digit compresses with that
// memory digit, "d" restores) and no option is looked for, so "-5 a b" is a
// wrong mode. Any other command line takes options first, up to the first
// argument that is not one (or "--"), in the usual forms: -T4, -T 4,
// --threads=4, --threads 4; the last of a kind counts. -h or -V ends the
// reading at once (they may be grouped: "-hV" is help). Then come the same
// three arguments, where "-" names standard input or output.
// Parsing only reads the arguments; it opens and prints nothing.
#pragma once

#include <cstdint>
#include <string>

#include "zubrix/zubrix.h"

namespace zubrix {

struct CommandLine {
    enum class Action {
        run,      // compress or decompress as below
        usage,    // wrong number of arguments or mode: print the usage text
        help,     // -h, --help
        version,  // -V, --version
        error,    // a bad option: print `error` on standard error
    };
    Action action = Action::usage;
    std::string error;  // one line, without the newline

    bool compressing = false;
    int memoryDigit = 0;     // compressing only, 0..9
    std::string input;       // "-" for standard input; set for usage too
    std::string output;      // when there were three arguments after the options
    Options options;         // the defaults unless options set them
};

// The stand-in for "-" as a file name.
constexpr const char kStandardStream[] = "-";

// argv[0] is the program's name and is not parsed.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help, every line ending in a newline.
std::string helpText();

// The largest segment: each segment is an archive of the single-model form.
constexpr uint64_t kMaxSegmentSize = 0x7FFFFFFE;

}  // namespace zubrix
