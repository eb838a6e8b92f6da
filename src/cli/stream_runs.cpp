/*
 * Runs the library over descriptors. Each run on an input opens it as an InputDescriptor, stops if
 * check() fails, and then wraps the descriptor in a stream buffer for the library call; only
 * decompression to standard output passes the raw descriptors on. Afterwards addSystemError()
 * completes a failed Result with the errno that the buffers kept. restoredSizeOf() gets its answer
 * by way of listArchiveFile().
 */
#include "cli/stream_runs.h"

#include <cerrno>
#include <istream>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command_line.h"
#include "cli/descriptor_stream.h"
#include "cli/piecewise.h"
#include "cli/run_failure.h"

namespace zubrix {

namespace {

// The input descriptor, closed at the end unless it is standard input.
class InputDescriptor {
public:
    explicit InputDescriptor(const std::string& name) {
        if (name == kStandardStream) return;
        descriptor_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        // A constructor returns nothing, so the failure and its errno wait here until check()
        // hands them out.
        if (descriptor_ < 0) opened_ = runFailure(Status::openFailed, Side::input, errno);
    }
    ~InputDescriptor() {
        // Leaves alone both standard input (0) and the -1 of a failed open.
        if (descriptor_ > STDIN_FILENO) close(descriptor_);
    }
    InputDescriptor(const InputDescriptor&) = delete;
    InputDescriptor& operator=(const InputDescriptor&) = delete;

    // openFailed for a name that cannot be opened or is a directory.
    Result check() {
        // Must succeed before info() is used, since the fstat below fills it. Opening a directory
        // read-only succeeds, so that case needs its own test.
        if (!opened_) return opened_;
        if (fstat(descriptor_, &info_) != 0) return runFailure(Status::openFailed, Side::input, errno);
        if (S_ISDIR(info_.st_mode)) return runFailure(Status::openFailed, Side::input, EISDIR);
        return Result{};
    }
    int descriptor() const { return descriptor_; }
    const struct stat& info() const { return info_; }

private:
    int descriptor_ = STDIN_FILENO;
    Result opened_;
    struct stat info_ {};
};

// A stream buffer that takes every byte and keeps none.
class DiscardBuffer : public std::streambuf {
protected:
    // not_eof() turns even an end-of-file argument into another value, so a write here cannot look
    // failed.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The stream form knows no errno; the descriptors do.
void addSystemError(Result& result, const DescriptorBuffer& input, const DescriptorBuffer* output) {
    // An errno already in the Result is kept.
    if (result || result.systemError != 0) return;
    if (result.side == Side::input) result.systemError = input.error();
    if (result.side == Side::output && output != nullptr) result.systemError = output->error();
}

}  // namespace

Result runToStandardOutput(const std::string& inputName, bool compressing, int memoryDigit, const Options& options,
                           const Progress& progress) {
    InputDescriptor input(inputName);
    Result checked = input.check();
    if (!checked) return checked;
    struct stat out {};
    // Device and inode together identify a file whatever name or redirection led to it. Only
    // regular files count: a terminal may rightly be both input and output.
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(input.info().st_mode) && input.info().st_dev == out.st_dev &&
        input.info().st_ino == out.st_ino)
        return runFailure(Status::sameFile);
    // Restored segments go out while the input waits (cli/piecewise.h).
    if (!compressing) return decompressPiecewise(input.descriptor(), STDOUT_FILENO, options, progress);

    DescriptorBuffer inBuffer(input.descriptor()), outBuffer(STDOUT_FILENO);
    std::istream inStream(&inBuffer);
    std::ostream outStream(&outBuffer);
    Result result = compress(inStream, outStream, memoryDigit, options, progress);
    // Bytes may still sit in the buffer when compress() returns, so a late write error shows only
    // here. An earlier failure is not overwritten, and the side must be set before
    // addSystemError() picks the buffer to ask.
    if (result && outBuffer.pubsync() != 0) {
        result.status = Status::writeFailed;
        result.side = Side::output;
    }
    addSystemError(result, inBuffer, &outBuffer);
    return result;
}

Result testArchive(const std::string& inputName, const Options& options, const Progress& progress) {
    InputDescriptor input(inputName);
    Result checked = input.check();
    if (!checked) return checked;
    DescriptorBuffer inBuffer(input.descriptor());
    DiscardBuffer discard;
    std::istream inStream(&inBuffer);
    std::ostream outStream(&discard);
    Result result = decompress(inStream, outStream, options, progress);
    addSystemError(result, inBuffer, nullptr);
    return result;
}

int64_t restoredSizeOf(const std::string& inputName) {
    struct stat info {};
    // The standard stream's name is tested first, as stat() would look for a file called that.
    if (inputName == kStandardStream || stat(inputName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    std::vector<ArchiveListing> archives;
    if (!listArchiveFile(inputName, archives, false)) return -1;
    uint64_t total = 0;
    for (const ArchiveListing& archive : archives) {
        // Past a single-form archive with data only decoding sees (its own
        // size the run reports itself).
        if (archive.compressedToEnd) return -1;
        // Archives may follow one another in a file: sizes of 100 and 250 give 350.
        total += archive.uncompressedSize;
    }
    return static_cast<int64_t>(total);
}

Result listArchiveFile(const std::string& inputName, std::vector<ArchiveListing>& archives, bool withSegments) {
    InputDescriptor input(inputName);
    Result checked = input.check();
    if (!checked) return checked;
    DescriptorBuffer inBuffer(input.descriptor());
    std::istream inStream(&inBuffer);
    Result result = listArchive(inStream, archives, withSegments);
    addSystemError(result, inBuffer, nullptr);
    return result;
}

}  // namespace zubrix
