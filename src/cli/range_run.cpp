#include "cli/range_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <istream>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command_line.h"
#include "cli/descriptor_stream.h"
#include "cli/run_failure.h"
#include "cli/signals.h"

namespace zubrix {

namespace {

// A range is read in pieces of this size, or of as many segments as there
// are workers when that is more (up to kLargestPiece), so that even the
// first piece keeps every worker busy.
constexpr std::size_t kPiece = std::size_t{4} << 20;
constexpr std::size_t kLargestPiece = std::size_t{64} << 20;

// Writes all of data[0, size) to the descriptor; false with errno set otherwise.
bool writeAll(int descriptor, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The output: standard output, or a temporary file beside -o FILE that
// replaces it once complete and is removed otherwise.
class RangeOutput {
public:
    explicit RangeOutput(const std::string& name) : name_(name) {}
    ~RangeOutput() {
        if (!temporary_.empty()) {
            ::close(descriptor_);
            ::unlink(temporary_.c_str());
            noteTemporaryOutput(nullptr, nullptr);
        }
    }
    RangeOutput(const RangeOutput&) = delete;
    RangeOutput& operator=(const RangeOutput&) = delete;

    Result open(mode_t mode) {
        if (name_.empty()) return Result{};
        std::string folder = name_.find('/') == std::string::npos ? "." : name_.substr(0, name_.rfind('/') + 1);
        std::string pattern = folder + "/.zubrix-XXXXXX";
        // Blocked, so that no ending signal comes between the file and its note.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        descriptor_ = ::mkstemp(pattern.data());
        int error = errno;
        if (descriptor_ >= 0) {
            temporary_ = pattern;
            noteTemporaryOutput(nullptr, temporary_.c_str());
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (descriptor_ < 0) return runFailure(Status::openFailed, Side::output, error);
        ::fchmod(descriptor_, mode & 0777);
        return Result{};
    }
    int descriptor() const { return descriptor_; }

    // Puts the complete output in place.
    Result finish() {
        if (temporary_.empty()) return Result{};
        int closed = ::close(descriptor_);
        if (closed != 0 || ::rename(temporary_.c_str(), name_.c_str()) != 0) {
            int error = errno;
            ::unlink(temporary_.c_str());
            temporary_.clear();
            noteTemporaryOutput(nullptr, nullptr);
            return runFailure(Status::writeFailed, Side::output, error);
        }
        temporary_.clear();
        noteTemporaryOutput(nullptr, nullptr);
        return Result{};
    }

private:
    std::string name_;
    std::string temporary_;
    int descriptor_ = STDOUT_FILENO;
};

Result writeFailure() { return runFailure(Status::writeFailed, Side::output, errno); }

// Through the reader: only the segments the range covers are decoded.
Result readRange(Reader& reader, const Range& range, int output) {
    uint64_t largest = 0;
    for (const ReaderSegment& segment : reader.segments()) largest = std::max(largest, segment.length);
    const std::size_t pieceSize = static_cast<std::size_t>(
        std::clamp<uint64_t>(largest * static_cast<uint64_t>(std::max(reader.result().workers, 1)), kPiece, kLargestPiece));
    std::vector<uint8_t> piece;
    Result result;
    uint64_t offset = range.offset, left = range.length;
    while (left > 0) {
        if (piece.empty()) piece.resize(static_cast<std::size_t>(std::min<uint64_t>(left, pieceSize)));
        std::size_t got = 0;
        Result read = reader.read(offset, piece.data(), static_cast<std::size_t>(std::min<uint64_t>(left, piece.size())), got);
        if (!writeAll(output, piece.data(), got)) return writeFailure();
        result.bytesOut += static_cast<int64_t>(got);
        if (!read) {
            read.bytesOut = result.bytesOut;
            return read;
        }
        if (got == 0) break;  // the end of the data
        offset += got;
        left -= got;
    }
    return result;
}

// Takes the decoded bytes of the range and passes them on; once it has them
// all, it asks the decoder to stop.
class RangeWindow : public std::streambuf {
public:
    RangeWindow(const Range& range, int output) : range_(range), output_(output) {}

    const std::atomic<bool>* done() const { return &done_; }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    int64_t written() const { return written_; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const uint64_t start = position_, end = position_ + static_cast<uint64_t>(count);
        position_ = end;
        const uint64_t last = range_.length > UINT64_MAX - range_.offset ? UINT64_MAX : range_.offset + range_.length;
        const uint64_t from = std::max(start, range_.offset), to = std::min(end, last);
        if (from < to && error_ == 0) {
            if (writeAll(output_, reinterpret_cast<const uint8_t*>(data) + (from - start), to - from))
                written_ += static_cast<int64_t>(to - from);
            else
                error_ = errno;
        }
        if (end >= last || error_ != 0) done_ = true;
        return count;
    }

private:
    Range range_;
    int output_;
    uint64_t position_ = 0;
    int64_t written_ = 0;
    int error_ = 0;
    std::atomic<bool> done_{false};
};

// The single form: decoded from its start up to the end of the range.
Result decodeRange(int input, const Range& range, int output, const Options& options, const Progress& progress) {
    if (::lseek(input, 0, SEEK_SET) < 0) return runFailure(Status::readFailed, Side::input, errno);
    DescriptorBuffer inBuffer(input);
    RangeWindow window(range, output);
    std::istream inStream(&inBuffer);
    std::ostream outStream(&window);
    Progress stopping = progress;
    stopping.stop = window.done();
    Result result = decompress(inStream, outStream, options, stopping);
    if (window.failed()) return runFailure(Status::writeFailed, Side::output, window.error());
    if (result.status == Status::stopped && window.done()->load()) result = Result{};
    if (!result && result.side == Side::input && result.systemError == 0) result.systemError = inBuffer.error();
    result.bytesOut = window.written();
    return result;
}

}  // namespace

Result restoreRange(const std::string& inputName, const Range& range, const std::string& outputName,
                    const Options& options, const Progress& progress) {
    int input = STDIN_FILENO;
    if (inputName != kStandardStream) {
        input = ::open(inputName.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) return runFailure(Status::openFailed, Side::input, errno);
    }
    struct Closer {
        int descriptor;
        ~Closer() {
            if (descriptor != STDIN_FILENO) ::close(descriptor);
        }
    } closer{input};
    struct stat info {};
    if (::fstat(input, &info) != 0) return runFailure(Status::openFailed, Side::input, errno);
    if (S_ISDIR(info.st_mode)) return runFailure(Status::openFailed, Side::input, EISDIR);

    Reader reader(input, options);
    Result opened = reader.result();
    const bool single = opened.status == Status::notSeekable && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode) &&
                        ::lseek(input, 0, SEEK_CUR) >= 0;
    if (!opened && !single) return opened;
    RangeOutput output(outputName);
    Result created = output.open(info.st_mode);
    if (!created) return created;
    Result result = single ? decodeRange(input, range, output.descriptor(), options, progress)
                           : readRange(reader, range, output.descriptor());
    // An archive of the single form after segmented ones: decoded from the start.
    if (result.status == Status::notSeekable) {
        if (!outputName.empty() && ::ftruncate(output.descriptor(), 0) != 0) return writeFailure();
        if (!outputName.empty() && ::lseek(output.descriptor(), 0, SEEK_SET) < 0) return writeFailure();
        Range rest = range;
        if (outputName.empty()) {
            // What went out already stays: the rest follows it.
            rest.offset += static_cast<uint64_t>(result.bytesOut);
            if (rest.length != UINT64_MAX) rest.length -= static_cast<uint64_t>(result.bytesOut);
        }
        int64_t before = outputName.empty() ? result.bytesOut : 0;
        result = decodeRange(input, rest, output.descriptor(), options, progress);
        result.bytesOut += before;
    }
    if (!result) return result;
    Result placed = output.finish();
    if (!placed) return placed;
    result.bytesIn = info.st_size;
    return result;
}

}  // namespace zubrix
