// The zubrix command line. `zubrix N input output` compresses with memory
// digit N, `zubrix d input output` restores; options before the mode choose
// the archive form, threads and a memory limit (cli/command_line.h). Every
// other line is the conventional form, `zubrix [OPTION]... [FILE]...`, run
// by cli/conventional.h. The library does the run; the program checks the
// arguments, prints the messages and the statistics line and sets the exit
// status. When standard
// error is a terminal it also keeps a progress line there while the run lasts.
//
// The library writes a regular output under a temporary name and renames it
// at the end; the program removes that file when a signal ends the run.
// When the output is standard output itself ("-", /dev/stdout, or the file
// or pipe standard output goes to), what the program prints goes to
// standard error instead, so that it does not land in the data.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command_line.h"
#include "cli/conventional.h"
#include "cli/progress.h"
#include "cli/shown_name.h"
#include "cli/signals.h"
#include "cli/stream_runs.h"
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
    if (result.status == zubrix::Status::memoryLimit)
        std::fprintf(stderr, "zubrix: %s\n", text.c_str());
    else if (result.side == zubrix::Side::none)
        std::fprintf(messages, "%s\n", text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", zubrix::shownName(result.side == zubrix::Side::input ? inputName : outputName).c_str(),
                     text.c_str());
    if (result.status == zubrix::Status::inputTooBig && !command.options.segmented)
        std::fputs("zubrix: the segmented form (--segmented) takes inputs of any size\n", stderr);
    std::exit(1);
}

bool isStandard(const std::string& name) { return name == zubrix::kStandardStream; }

// A named output that is standard output: the same file, or the same pipe.
bool isStandardOutput(const std::string& outputName) {
    struct stat output {}, standard {};
    return stat(outputName.c_str(), &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    const zubrix::CommandLine command = zubrix::parseCommandLine(argc, argv, std::getenv("ZUBRIX_OPT"));
    if (command.conventional && command.action == zubrix::CommandLine::Action::run) {
        zubrix::removeTemporaryOnEndingSignals();
        zubrix::Progress base;
        base.temporaryOutput = zubrix::noteTemporaryOutput;
        return zubrix::runConventional(command, base);
    }
    if (isStandard(command.output) || isStandardOutput(command.output)) messages = stderr;
    switch (command.action) {
        case zubrix::CommandLine::Action::run: break;
        case zubrix::CommandLine::Action::usage: usage();
        case zubrix::CommandLine::Action::error: refuse(command.error);
        case zubrix::CommandLine::Action::help: std::fputs(zubrix::helpText().c_str(), stdout); return 0;
        case zubrix::CommandLine::Action::version: std::printf("zubrix %s\n", zubrix::version()); return 0;
    }
    // Standard input with a named output is opened by its name, so that
    // the run treats the output like any other file; messages call the
    // standard streams as xz does.
    const bool standardInput = isStandard(command.input), standardOutput = isStandard(command.output);
    const char* inputPath = standardInput ? "/dev/stdin" : command.input.c_str();
    const char* inputName = standardInput ? "(stdin)" : inputPath;
    const char* outputName = standardOutput ? "(stdout)" : command.output.c_str();
    if (command.compressing && standardOutput && isatty(STDOUT_FILENO))
        refuse("zubrix: compressed data cannot be written to a terminal");
    if (!command.compressing && standardInput && isatty(STDIN_FILENO))
        refuse("zubrix: compressed data cannot be read from a terminal");

    auto start = std::chrono::steady_clock::now();
    zubrix::removeTemporaryOnEndingSignals();
    std::unique_ptr<zubrix::TerminalProgress> display;
    zubrix::Progress progress;
    if (isatty(STDERR_FILENO)) {
        display = std::make_unique<zubrix::TerminalProgress>(stderr);
        progress = display->hook();
        if (!command.compressing) display->knowTotal(zubrix::restoredSizeOf(command.input));
    }
    progress.temporaryOutput = zubrix::noteTemporaryOutput;
    zubrix::Result result =
        standardOutput ? zubrix::runToStandardOutput(command.input, command.compressing, command.memoryDigit,
                                                     command.options, progress)
        : command.compressing
            ? zubrix::compressFile(inputPath, outputName, command.memoryDigit, command.options, progress)
            : zubrix::decompressFile(inputPath, outputName, command.options, progress);
    if (display) display->erase();
    if (result.memoryLimited)
        std::fprintf(stderr, "zubrix: the memory %s allows %d of %d workers\n",
                     command.options.memoryLimit != 0 ? "limit" : "available", result.workers, result.workersWanted);
    if (!result) fail(result, command, inputName, outputName);

    // Elapsed time, not processor time: compression runs on several threads.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(messages, "%ld -> %ld in %1.2f sec. using %d MB memory.\n", static_cast<long>(result.bytesIn),
                 static_cast<long>(result.bytesOut), seconds, zubrix::memoryMB(result.memoryDigit));
    return 0;
}
