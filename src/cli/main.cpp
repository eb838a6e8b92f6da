// The zubrix command line: `zubrix N input output` compresses with memory
// digit N, `zubrix d input output` restores. The library does the run; the
// program checks the arguments, prints the messages and the statistics line
// and sets the exit status. When standard error is a terminal it also keeps
// a progress line there while the run lasts.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <unistd.h>

#include "cli/progress.h"
#include "zubrix/zubrix.h"

namespace {

// The version the binary carries, for tools that look for it.
[[gnu::used]] const char kIdentity[] = "@(#)zubrix " ZUBRIX_VERSION;

[[noreturn]] void usage() {
    std::puts("zubrix file compressor\n");
    std::puts("To compress:   zubrix N input output  (N=0..9, uses 4+3*2^N MB)");
    std::puts("To decompress: zubrix d input output  (needs same memory)");
    std::exit(1);
}

// Prints what failed: the system's text for a file name on standard error,
// every other message on standard output.
[[noreturn]] void fail(const zubrix::Result& result, const char* inputName, const char* outputName) {
    std::string text = zubrix::message(result);
    if (result.side == zubrix::Side::none)
        std::puts(text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", result.side == zubrix::Side::input ? inputName : outputName, text.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) usage();
    int mode = static_cast<unsigned char>(argv[1][0]);
    bool compressing = std::isdigit(mode) != 0;
    if (!compressing && mode != 'd') usage();

    std::clock_t start = std::clock();
    std::unique_ptr<zubrix::TerminalProgress> display;
    zubrix::Progress progress;
    if (isatty(STDERR_FILENO)) {
        display = std::make_unique<zubrix::TerminalProgress>(stderr);
        progress = display->hook();
    }
    zubrix::Result result = compressing ? zubrix::compressFile(argv[2], argv[3], mode - '0', progress)
                                        : zubrix::decompressFile(argv[2], argv[3], progress);
    if (display) display->erase();
    if (!result) fail(result, argv[2], argv[3]);

    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("%ld -> %ld in %1.2f sec. using %d MB memory.\n", static_cast<long>(result.bytesIn),
                static_cast<long>(result.bytesOut), seconds, zubrix::memoryMB(result.memoryDigit));
    return 0;
}
