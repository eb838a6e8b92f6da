// compressFile() and decompressFile(): the program's two runs over named
// files, with its order of opening and checking.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "api/result_conversion.h"

namespace zubrix {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result openInput(const char* name, File& file) {
    file.reset(std::fopen(name, "rb"));
    if (!file) return failure(Status::openFailed, Side::input, errno);
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return failure(Status::openFailed, Side::input, EISDIR);
    return Result{};
}

Result openOutput(const char* inputName, const char* outputName, File& file) {
    // Opening the output empties it, so it must not be the input.
    std::error_code ec;
    if (std::filesystem::equivalent(inputName, outputName, ec)) return failure(Status::sameFile);
    file.reset(std::fopen(outputName, "wb"));
    if (!file) return failure(Status::openFailed, Side::output, errno);
    return Result{};
}

// The input size as the full stream position; -1 when it cannot be taken.
int64_t measure(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    int64_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// Closes the output of a finished run; a failed close is a failed write.
Result closeOutput(Result result, File& output) {
    int closed = std::fclose(output.release());
    if (closed != 0 && result.ok()) {
        result.status = Status::writeFailed;
        result.side = Side::output;
        result.systemError = errno;
    }
    return result;
}

}  // namespace

Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Options& options,
                    const Progress& progress) {
    if (!isMemoryDigit(memoryDigit)) return failure(Status::badMemoryOption);
    SegmentedHeader segmented;
    bool segmentedForm = wantsSegmented(options);
    if (segmentedForm && !segmentedHeader(options, memoryDigit, segmented)) return failure(Status::badSegmentSize);
    return guarded([&] {
        File input;
        Result opened = openInput(inputPath, input);
        if (!opened) return opened;
        // The segmented form takes inputs of any size, and of none known (a pipe).
        int64_t size = measure(input.get());
        if (!segmentedForm && (size < 0 || size > kMaxInputSize)) return failure(Status::inputTooBig);
        File output;
        opened = openOutput(inputPath, outputPath, output);
        if (!opened) return opened;

        int digit = '0' + memoryDigit;
        ByteReader in(input.get());
        auto out = std::make_unique<ByteWriter>(output.get());
        RunResult run = segmentedForm
                            ? compressSegmented(in, *out, segmented, size, toLimits(options), toHook(progress))
                            : compressStream(in, *out, digit, size, toHook(progress));
        return closeOutput(toResult(run, in, out.get(), digit), output);
    });
}

Result decompressFile(const char* inputPath, const char* outputPath, const Options& options,
                      const Progress& progress) {
    return guarded([&] {
        File input;
        Result opened = openInput(inputPath, input);
        if (!opened) return opened;
        ByteReader in(input.get());
        AnyArchiveHeader header;
        RunResult checked = readAnyArchiveHeader(in, header);
        if (checked.status != RunStatus::ok) return toResult(checked, in, nullptr, 0);
        File output;
        opened = openOutput(inputPath, outputPath, output);
        if (!opened) return opened;

        auto out = std::make_unique<ByteWriter>(output.get());
        bool single = header.form == ArchiveForm::single;
        RunResult run = single ? decompressStream(in, *out, header.single, toHook(progress))
                               : decompressSegmented(in, *out, header.segmented, toLimits(options), toHook(progress));
        int digit = single ? header.single.digit : header.segmented.digit;
        return closeOutput(toResult(run, in, out.get(), digit), output);
    });
}

// The forms without Options use the defaults.
Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Progress& progress) {
    return compressFile(inputPath, outputPath, memoryDigit, Options{}, progress);
}

Result decompressFile(const char* inputPath, const char* outputPath, const Progress& progress) {
    return decompressFile(inputPath, outputPath, Options{}, progress);
}

}  // namespace zubrix
