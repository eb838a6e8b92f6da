// The zubrix command line: `zubrix N input output` compresses with memory
// digit N, `zubrix d input output` restores; options before the mode choose
// the archive form, threads and a memory limit (cli/command_line.h). The
// library does the run; the program checks the arguments, prints the
// messages and the statistics line and sets the exit status. When standard
// error is a terminal it also keeps a progress line there while the run lasts.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/progress.h"
#include "zubrix/zubrix.h"

namespace {

// The version the binary carries, for tools that look for it.
[[gnu::used]] const char kIdentity[] = "@(#)zubrix " ZUBRIX_VERSION;

// What the program prints on standard output: the usage text, the
// statistics line and the messages of failures that concern no file. When
// the output is standard output they go to standard error, out of the data.
std::FILE* messages = stdout;

[[noreturn]] void usage() {
    std::fputs("zubrix file compressor\n\n"
               "To compress:   zubrix N input output  (N=0..9, uses 4+3*2^N MB)\n"
               "To decompress: zubrix d input output  (needs same memory)\n",
               messages);
    std::exit(1);
}

[[noreturn]] void refuse(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(1);
}

// Prints what failed: the system's text for a file name on standard error,
// every other message where the messages go.
[[noreturn]] void fail(const zubrix::Result& result, const zubrix::CommandLine& command, const char* inputName,
                       const char* outputName) {
    std::string text = zubrix::message(result);
    if (result.side == zubrix::Side::none)
        std::fprintf(messages, "%s\n", text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", result.side == zubrix::Side::input ? inputName : outputName, text.c_str());
    if (result.status == zubrix::Status::inputTooBig && !command.options.segmented)
        std::fputs("zubrix: the segmented form (--segmented) takes inputs of any size\n", stderr);
    std::exit(1);
}

bool isStandard(const std::string& name) { return name == zubrix::kStandardStream; }

}  // namespace

int main(int argc, char** argv) {
    const zubrix::CommandLine command = zubrix::parseCommandLine(argc, argv);
    if (isStandard(command.output)) messages = stderr;
    switch (command.action) {
        case zubrix::CommandLine::Action::run: break;
        case zubrix::CommandLine::Action::usage: usage();
        case zubrix::CommandLine::Action::error: refuse(command.error);
        case zubrix::CommandLine::Action::help: std::fputs(zubrix::helpText().c_str(), stdout); return 0;
        case zubrix::CommandLine::Action::version: std::printf("zubrix %s\n", zubrix::version()); return 0;
    }
    // "-" is standard input or output, opened by its name so that the run
    // treats it like any other file; messages call it as xz does.
    const bool standardInput = isStandard(command.input), standardOutput = isStandard(command.output);
    const char* inputPath = standardInput ? "/dev/stdin" : command.input.c_str();
    const char* outputPath = standardOutput ? "/dev/stdout" : command.output.c_str();
    const char* inputName = standardInput ? "(stdin)" : inputPath;
    const char* outputName = standardOutput ? "(stdout)" : outputPath;
    if (command.compressing && standardOutput && isatty(STDOUT_FILENO))
        refuse("zubrix: compressed data cannot be written to a terminal");
    if (!command.compressing && standardInput && isatty(STDIN_FILENO))
        refuse("zubrix: compressed data cannot be read from a terminal");

    std::clock_t start = std::clock();
    std::unique_ptr<zubrix::TerminalProgress> display;
    zubrix::Progress progress;
    if (isatty(STDERR_FILENO)) {
        display = std::make_unique<zubrix::TerminalProgress>(stderr);
        progress = display->hook();
    }
    zubrix::Result result =
        command.compressing
            ? zubrix::compressFile(inputPath, outputPath, command.memoryDigit, command.options, progress)
            : zubrix::decompressFile(inputPath, outputPath, command.options, progress);
    if (display) display->erase();
    if (!result) fail(result, command, inputName, outputName);

    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    std::fprintf(messages, "%ld -> %ld in %1.2f sec. using %d MB memory.\n", static_cast<long>(result.bytesIn),
                 static_cast<long>(result.bytesOut), seconds, zubrix::memoryMB(result.memoryDigit));
    return 0;
}
