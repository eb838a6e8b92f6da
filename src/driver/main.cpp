// The zubrix command line: `zubrix N input output` compresses with memory
// digit N, `zubrix d input output` restores. The driver owns the files, the
// messages and the exit status; the library does the coding.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "driver/archive.h"

namespace {

[[noreturn]] void usage() {
    std::puts("zubrix file compressor\n");
    // For N=4 the formula in this text gives 4 + 3*16 = 52 MB.
    std::puts("To compress:   zubrix N input output  (N=0..9, uses 4+3*2^N MB)");
    std::puts("To decompress: zubrix d input output  (needs same memory)");
    std::exit(1);
}

[[noreturn]] void fatal(const char* message) {
    std::puts(message);
    std::exit(1);
}

// An error of 0 means that errno still holds the cause from the call that just failed; a nonzero
// value is one saved earlier and is put back for perror to print.
[[noreturn]] void systemError(const char* name, int error) {
    if (error != 0) errno = error;
    std::perror(name);
    std::exit(1);
}

std::FILE* openInput(const char* name) {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) systemError(name, 0);
    std::error_code ec;
    // Some platforms let fopen open a directory for reading and fail only at the first read.
    // is_directory() does not report through errno, so EISDIR is passed explicitly.
    if (std::filesystem::is_directory(name, ec)) systemError(name, EISDIR);
    return file;
}

std::FILE* openOutput(const char* inputName, const char* outputName) {
    // Opening the output empties it, so it must not be the input.
    std::error_code ec;
    // This compares the files themselves, not the spelling of the names, so a link to the input is
    // caught too. When the output does not exist yet, the call yields false through ec instead of
    // throwing, and the run goes on.
    if (std::filesystem::equivalent(inputName, outputName, ec)) fatal("input and output are the same file");
    std::FILE* file = std::fopen(outputName, "wb");
    if (file == nullptr) systemError(outputName, 0);
    return file;
}

// The input size as the full stream position; -1 when it cannot be taken.
int64_t measure(std::FILE* file) {
    // A stream that cannot seek, such as a pipe, ends here with -1. The seek back to the start
    // below matters because the reader begins at the file's current position.
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    int64_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// Returns only for RunStatus::ok; each other case ends the process, which is why the cases need no
// break and why callers may go straight on to the next step.
void report(const zubrix::RunResult& result, const char* inputName, int readError, const char* outputName,
            int writeError) {
    using zubrix::RunStatus;
    switch (result.status) {
        case RunStatus::ok: return;
        case RunStatus::outOfMemory: fatal("out of memory");
        case RunStatus::readFailed: systemError(inputName, readError);
        case RunStatus::writeFailed: systemError(outputName, writeError);
        case RunStatus::inputTooBig: fatal("input file too big");
        case RunStatus::sizeUnfixable: fatal("input changed size while it was compressed");
        case RunStatus::notArchive: fatal("Not a zubrix file");
        case RunStatus::badMemoryOption: fatal("Bad memory option (not 0..9)");
        case RunStatus::badFileSize: fatal("Bad file size");
        case RunStatus::archiveError:
            std::printf("Archive error: x=%X n=%d at %ld\n", result.state, result.count,
                        static_cast<long>(result.position));
            std::exit(1);
    }
}

struct Run {
    const char* inputName;
    const char* outputName;
    std::clock_t start;
};

// Closes the output (a failed close is a failed write) and prints the statistics line.
void finish(const Run& run, std::FILE* output, int64_t bytesIn, int64_t bytesOut, uint32_t modelSize) {
    // fclose writes out what the C library still buffers, so a full disk may show up only here.
    // Closing comes before the statistics line so that success is not announced too early.
    if (std::fclose(output) != 0) systemError(run.outputName, 0);
    // clock() is meant to measure processor time, so the figure can differ from the time that
    // passed.
    double seconds = static_cast<double>(std::clock() - run.start) / CLOCKS_PER_SEC;
    std::printf("%ld -> %ld in %1.2f sec. using %d MB memory.\n", static_cast<long>(bytesIn),
                static_cast<long>(bytesOut), seconds, zubrix::memoryFigureMB(modelSize));
}

void compress(const Run& run, std::FILE* input, int digit) {
    uint32_t modelSize = zubrix::modelSizeForDigit(digit);
    int64_t size = measure(input);
    // The size is checked before openOutput(), so a refused input leaves an existing output file
    // untouched.
    if (size < 0 || size > zubrix::kMaxInputSize) fatal("input file too big");
    std::FILE* output = openOutput(run.inputName, run.outputName);
    zubrix::ByteReader in(input);
    zubrix::ByteWriter out(output);
    zubrix::RunResult result = zubrix::compressStream(in, out, digit, size);
    report(result, run.inputName, in.error(), run.outputName, out.error());
    // The positions are taken as arguments before finish() closes the file; they are the readers'
    // and writers' own counts, not file sizes.
    finish(run, output, in.position(), out.position(), modelSize);
}

void decompress(const Run& run, std::FILE* input) {
    zubrix::ByteReader in(input);
    zubrix::ArchiveHeader header;
    // No writer exists yet, so the write error is given as 0. Reading the header before opening
    // the output means that a file which is not an archive does not cost the user an existing
    // output.
    report(zubrix::readArchiveHeader(in, header), run.inputName, in.error(), run.outputName, 0);
    // The memory size comes from the digit stored in the header, so the user does not give it
    // again.
    uint32_t modelSize = zubrix::modelSizeForDigit(header.digit);
    std::FILE* output = openOutput(run.inputName, run.outputName);
    zubrix::ByteWriter out(output);
    zubrix::RunResult result = zubrix::decompressStream(in, out, header);
    report(result, run.inputName, in.error(), run.outputName, out.error());
    finish(run, output, in.position(), out.position(), modelSize);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) usage();
    // Only the first character of the argument counts. The cast keeps it in the range isdigit
    // accepts, since a plain char may be negative.
    int mode = static_cast<unsigned char>(argv[1][0]);
    bool compressing = std::isdigit(mode) != 0;
    if (!compressing && mode != 'd') usage();

    // The clock is read before the input is opened, so measuring and header reading count in the
    // reported time.
    Run run{argv[2], argv[3], std::clock()};
    std::FILE* input = openInput(run.inputName);
    // The mode is passed on as its character code, so '3' arrives in compress() as 51 in ASCII,
    // not as 3.
    if (compressing)
        compress(run, input, mode);
    else
        decompress(run, input);
    return 0;
}
