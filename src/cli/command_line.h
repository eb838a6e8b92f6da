// The program's arguments, in two forms.
//
// The N|d form, [OPTION]... MODE INPUT OUTPUT, read as it always was:
// - exactly three arguments, none of them "-" and the first no option, are
//   read without looking for options: only the mode's first character
//   counts (a digit compresses with that memory digit, "d" restores, any
//   other is the usage text);
// - options of this form alone (-T, -S, --segmented, -M, -h, -V: -T4, -T 4,
//   --threads=4, --threads 4; the last of a kind counts) up to the first
//   argument that is not one (or "--"), then exactly three arguments, where
//   "-" names standard input or output;
// - a line whose first file is a lone digit or "d": the usage text, or the
//   error this form finds in the options;
// - but not three arguments whose first names an existing file, other than
//   a lone digit or "d": `zubrix 2024.log 2025.log 2026.log` compresses
//   three files, where it once replaced the third with an archive of the
//   second. `zubrix 9x in out` still compresses when no file is called 9x.
//
// The conventional form, every other line: [OPTION]... [FILE]..., read
// with getopt_long: grouped short options (-dkc, -9T4), --name=value and
// --name value, unambiguous abbreviations, options and files in any order,
// "--" ends the options. No FILE, or "-", is standard input. The program
// called unzubrix restores, zubrixcat restores to standard output; both
// read the conventional form only.
//
// -h or -V ends the reading at once in both forms. Parsing only reads the
// arguments and looks whether that first name exists; it opens and prints
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

    // The conventional form; memoryDigit is then 6 unless an option sets it,
    // and options.segmented is set unless --single is given.
    bool conventional = false;
    enum class Operation { compress, decompress, test, list };
    Operation operation = Operation::compress;
    std::vector<std::string> files;  // none: standard input
    bool toStandardOutput = false;   // -c
    std::string outputFile;          // -o FILE; empty when not given
    bool removeInput = false;        // --rm
    bool force = false;              // -f
    int verbosity = 0;               // each -v adds one, each -q takes one
    // --offset, --length: restore only the bytes [offset, offset + length)
    // (to the end without --length) of a seekable archive (cli/range_run.h).
    bool range = false;
    uint64_t rangeOffset = 0;
    uint64_t rangeLength = UINT64_MAX;
};

// The stand-in for "-" as a file name.
constexpr const char kStandardStream[] = "-";

// argv[0] is the program's name and is not parsed. `environment` is the
// value of ZUBRIX_OPT (nullptr when it is not set): options only, parted
// by blanks, which the conventional form reads before the line, so that
// the line's own options win (as xz reads XZ_OPT). The N|d form never
// reads it: its archives depend on the line alone.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* environment = nullptr);

// The text of --help, every line ending in a newline.
std::string helpText();

// The largest segment: each segment is an archive of the single-model form.
constexpr uint64_t kMaxSegmentSize = 0x7FFFFFFE;

}  // namespace zubrix
