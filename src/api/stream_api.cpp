// compress() and decompress() over standard streams and memory buffers.
#include <istream>
#include <memory>
#include <ostream>

#include "api/result_conversion.h"
#include "api/whole_input.h"
#include "archive/members.h"
#include "archive/pipeline.h"

namespace zubrix {

using namespace detail;

namespace {

// Compresses in the form the options ask for; size is the input's length,
// -1 when it is not known (the segmented form only).
Result compressFrom(ByteReader& in, ByteWriter& out, int memoryDigit, int64_t size, const Options& options,
                    const Progress& progress) {
    int digit = '0' + memoryDigit;
    ProgressBridge bridge(progress);
    RunResult run;
    if (!wantsSegmented(options)) {
        // The plan comes first because compressStream() writes the header at once: a refused plan
        // leaves the output without a single byte.
        run = planModel(toLimits(options), digit);
        if (run.status == RunStatus::ok)
            run = compressStream(in, out, digit, size, bridge.hook(), compressionThreads(options.threads));
    } else {
        SegmentedHeader header;
        // The return value can be dropped, as both callers have passed the same options through
        // badOptions(), which makes this very check.
        segmentedHeader(options, memoryDigit, header);
        run = compressSegmented(in, out, header, size, toLimits(options), bridge.hook());
    }
    // When compressing, the uncompressed side is the input, so its position is the total for the
    // last report.
    return toResult(bridge.finish(run, in.position()), in, &out, digit);
}

// Reads the first header to learn the form, then decodes every member. Of the options only the
// thread count and the memory limit matter here; the form and the digit come from the archive.
Result decompressFrom(ByteReader& in, ByteWriter& out, const Options& options, const Progress& progress) {
    AnyArchiveHeader header;
    RunResult checked = readAnyArchiveHeader(in, header);
    // Nothing is written before the header is accepted, so neither a writer nor a digit is passed:
    // the result shows 0 bytes out and the digit -1.
    if (checked.status != RunStatus::ok) return toResult(checked, in, nullptr, 0);
    ProgressBridge bridge(progress);
    RunResult run = decompressArchives(in, out, header, toLimits(options), bridge.hook(), Members::all);
    bool single = header.form == ArchiveForm::single;
    // Here the uncompressed side is the output. Only the header of the form that was read holds a
    // meaningful digit.
    return toResult(bridge.finish(run, out.position()), in, &out, single ? header.single.digit : header.segmented.digit);
}

// A memory digit or segment size that cannot be used, before anything is read.
Result badOptions(int memoryDigit, const Options& options) {
    SegmentedHeader header;
    // The digit is checked first, because segmentedHeader() turns it into a character without
    // looking at its range.
    if (!isMemoryDigit(memoryDigit)) return failure(Status::badMemoryOption);
    // A size of 0 stands for the default, and a size that is not 0 asks for the segmented form by
    // itself, so a bad size is caught even when segmented is not set.
    if (wantsSegmented(options) && !segmentedHeader(options, memoryDigit, header)) return failure(Status::badSegmentSize);
    return Result{};
}

// The bytes from the current position to the end, or -1 when the buffer
// cannot seek; -2 when it can but failed to return to where it was.
int64_t remainingSize(std::streambuf& input) {
    const std::streampos failedSeek(-1);
    std::streampos start = input.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    // Failing to tell the current position is taken as an input that cannot seek; nothing has
    // moved yet, so it can still be read from here.
    if (start == failedSeek) return -1;
    std::streampos end = input.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // The way back is taken before the end is judged, so a failed seek to the end does not leave
    // the input displaced. Starting at 100 of 1000 bytes, the result is 900.
    if (input.pubseekpos(start, std::ios_base::in) != start) return -2;
    return end == failedSeek ? -2 : static_cast<int64_t>(end - start);
}

}  // namespace

Result compress(std::istream& input, std::ostream& output, int memoryDigit, const Options& options,
                const Progress& progress) {
    // Options are refused before either stream is touched.
    Result refused = badOptions(memoryDigit, options);
    if (!refused) return refused;
    // The test covers the fail and bad bits only; a stream with just its end-of-file bit set goes
    // on and is read through its buffer.
    if (!input || input.rdbuf() == nullptr) return failure(Status::openFailed, Side::input);
    if (!output || output.rdbuf() == nullptr) return failure(Status::openFailed, Side::output);
    // All allocation happens inside guarded(), the making of the writer included, so a
    // std::bad_alloc becomes outOfMemory instead of leaving the call.
    return guarded([&] {
        auto out = std::make_unique<ByteWriter>(*output.rdbuf());
        // Measured before a ByteReader takes bytes out of the buffer, since the size counts from
        // the current position.
        int64_t size = remainingSize(*input.rdbuf());
        if (size == -2) return failure(Status::readFailed, Side::input);
        // The segmented form streams any input; the single one needs its size first.
        if (size >= 0 || wantsSegmented(options)) {
            // In the segmented form size may still be -1 here.
            ByteReader in(*input.rdbuf());
            return compressFrom(in, *out, memoryDigit, size, options, progress);
        }
        GrowingBuffer data;
        ByteReader whole(*input.rdbuf());
        Result read = readWhole(whole, data);
        if (!read) return read;
        // A second reader runs over the bytes in memory and counts from 0. It reads from data,
        // which must therefore outlive the run.
        ByteReader in(data.data(), data.size());
        return compressFrom(in, *out, memoryDigit, static_cast<int64_t>(data.size()), options, progress);
    });
}

// The bytes at data must not belong to archive, which is cleared and refilled while they are read.
Result compress(const uint8_t* data, std::size_t size, std::vector<uint8_t>& archive, int memoryDigit,
                const Options& options, const Progress& progress) {
    Result refused = badOptions(memoryDigit, options);
    if (!refused) return refused;
    // Checked before archive is cleared, so a refusal leaves the old contents in place. Only the
    // single form has this limit: 0x7FFFFFFE bytes pass, one more does not.
    if (!wantsSegmented(options) && size > static_cast<std::size_t>(kMaxInputSize)) return failure(Status::inputTooBig);
    archive.clear();
    return guarded([&] {
        auto out = std::make_unique<ByteWriter>(archive);
        ByteReader in(data, size);
        return compressFrom(in, *out, memoryDigit, static_cast<int64_t>(size), options, progress);
    });
}

Result compress(const std::vector<uint8_t>& data, std::vector<uint8_t>& archive, int memoryDigit,
                const Options& options, const Progress& progress) {
    return compress(data.data(), data.size(), archive, memoryDigit, options, progress);
}

// Needs no seeking: reading starts at the input's current position, so a pipe works as well as a
// file.
Result decompress(std::istream& input, std::ostream& output, const Options& options, const Progress& progress) {
    if (!input || input.rdbuf() == nullptr) return failure(Status::openFailed, Side::input);
    if (!output || output.rdbuf() == nullptr) return failure(Status::openFailed, Side::output);
    return guarded([&] {
        ByteReader in(*input.rdbuf());
        auto out = std::make_unique<ByteWriter>(*output.rdbuf());
        return decompressFrom(in, *out, options, progress);
    });
}

// The vector is emptied even if the archive turns out to be bad, and it is not cleared again on
// failure, so it may keep bytes restored before the error. The archive must not lie in that same
// vector.
Result decompress(const uint8_t* archive, std::size_t size, std::vector<uint8_t>& data, const Options& options,
                  const Progress& progress) {
    data.clear();
    return guarded([&] {
        ByteReader in(archive, size);
        auto out = std::make_unique<ByteWriter>(data);
        return decompressFrom(in, *out, options, progress);
    });
}

Result decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& data, const Options& options,
                  const Progress& progress) {
    return decompress(archive.data(), archive.size(), data, options, progress);
}

// The forms without Options use the defaults.
Result compress(std::istream& input, std::ostream& output, int memoryDigit, const Progress& progress) {
    // Passing Options{} is what selects the overload above; without it the call would choose this
    // function again.
    return compress(input, output, memoryDigit, Options{}, progress);
}

Result compress(const uint8_t* data, std::size_t size, std::vector<uint8_t>& archive, int memoryDigit,
                const Progress& progress) {
    return compress(data, size, archive, memoryDigit, Options{}, progress);
}

Result compress(const std::vector<uint8_t>& data, std::vector<uint8_t>& archive, int memoryDigit,
                const Progress& progress) {
    // Goes straight to the pointer form, as the vector form with options does.
    return compress(data.data(), data.size(), archive, memoryDigit, Options{}, progress);
}

Result decompress(std::istream& input, std::ostream& output, const Progress& progress) {
    return decompress(input, output, Options{}, progress);
}

Result decompress(const uint8_t* archive, std::size_t size, std::vector<uint8_t>& data, const Progress& progress) {
    return decompress(archive, size, data, Options{}, progress);
}

Result decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& data, const Progress& progress) {
    // As in the other vector forms, only the pointer and size are passed on, so the archive is not
    // copied.
    return decompress(archive.data(), archive.size(), data, Options{}, progress);
}

}  // namespace zubrix
