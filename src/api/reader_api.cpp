// zubrix::Reader: the seekable reader of archive/seekable_reader.h behind the
// public form, over a file, a descriptor or the caller's function.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "api/result_conversion.h"
#include "archive/seekable_reader.h"

namespace zubrix {

using namespace detail;

// What a Reader owns, kept on the heap at a fixed address: source points at this object or at its
// descriptor member, so moving a Reader, which only hands over the pointer, leaves those addresses
// valid.
class ReaderState {
public:
    // Members are destroyed only after this body has run, so without the explicit reset the
    // descriptor would be closed while the reader still existed.
    ~ReaderState() {
        reader.reset();  // before the descriptor it reads
        if (ownedDescriptor >= 0) ::close(ownedDescriptor);
    }

    // Opens over the source; `opened` tells how it went.
    void open(const Options& options, uint64_t cacheSize) {
        // guarded() covers both building the reader and its first reads, so running out of memory
        // there becomes an ordinary failed Result.
        opened = guarded([&] {
            reader = std::make_unique<SeekableReader>(source, toLimits(options), cacheSize);
            return convert(reader->open(), 0);
        });
        if (!opened) return;
        for (const IndexedSegment& segment : reader->segments())
            segments.push_back(ReaderSegment{segment.dataOffset, segment.length, segment.frameOffset, segment.codedLength});
        // The digit is a character, so '7' becomes 7. The worker figures come from the reader's
        // plan, as they are settled while it opens.
        opened.memoryDigit = reader->digit() - '0';
        opened.workers = reader->plan().workers;
        opened.workersWanted = reader->plan().workersWanted;
        opened.memoryLimited = reader->plan().memoryLimited;
    }

    // A reader's outcome as a Result; got is the bytes handed out.
    Result convert(const RunResult& run, std::size_t got) const {
        ByteReader none(nullptr, 0);
        Result result = toResult(run, none, nullptr, reader ? reader->digit() : 0);
        // toResult() was given an empty ByteReader, which knows nothing of the real source, so the
        // system error has to be fetched from the seekable reader.
        if (result.status == Status::readFailed) result.systemError = reader ? reader->systemError() : 0;
        result.bytesOut = static_cast<int64_t>(got);
        return result;
    }

    // pread() takes its own offset and leaves the descriptor's file position alone, so a caller's
    // descriptor is not disturbed. An interrupted call is repeated; a short count or 0 at the end
    // of the file is passed on as it is, and -1 leaves the cause in errno.
    static int64_t readDescriptor(void* context, uint64_t offset, uint8_t* data, std::size_t size) {
        const int descriptor = *static_cast<const int*>(context);
        while (true) {
            ssize_t got = ::pread(descriptor, data, size, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    }

    // Adapts the caller's function to the source's form: the context here is the ReaderState,
    // which holds the function and the caller's own context.
    static int64_t readCallback(void* context, uint64_t offset, uint8_t* data, std::size_t size) {
        auto* self = static_cast<ReaderState*>(context);
        return self->callback(self->callbackContext, offset, data, size);
    }

    // A descriptor the reader can use: one that seeks, and no directory.
    static Result checkDescriptor(int descriptor) {
        struct stat info {};
        if (::fstat(descriptor, &info) != 0) return failure(Status::openFailed, Side::input, errno);
        // Needed because open() with O_RDONLY succeeds on a directory.
        if (S_ISDIR(info.st_mode)) return failure(Status::openFailed, Side::input, EISDIR);
        // Seeking by 0 from the current position tests the descriptor without moving it.
        if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || ::lseek(descriptor, 0, SEEK_CUR) < 0)
            return failure(Status::notSeekable, Side::input);
        return Result{};
    }

    // Takes the address of the member, not of the parameter, since the source is read long after
    // this call returns.
    void useDescriptor(int given) {
        descriptor = given;
        source = ReadAtSource{&ReaderState::readDescriptor, &descriptor};
    }

    ReadAtSource source;
    int descriptor = -1;
    // Set only when the Reader opened the file itself; -1 means there is nothing to close, and a
    // caller's descriptor stays open.
    int ownedDescriptor = -1;
    Reader::ReadAt callback = nullptr;
    void* callbackContext = nullptr;
    std::unique_ptr<SeekableReader> reader;
    // The outcome of opening. The public calls look at it before they use reader, which may be
    // null when it is a failure.
    Result opened;
    std::vector<ReaderSegment> segments;
};

namespace {

// Turns a failed allocation into a null state, which the constructors leave as it is and result()
// reports as outOfMemory.
std::unique_ptr<ReaderState> made() {
    try {
        return std::make_unique<ReaderState>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

Reader::Reader(const char* path, const Options& options, uint64_t cacheSize) : state_(made()) {
    if (!state_) return;
    if (path == nullptr) {
        state_->opened = failure(Status::openFailed, Side::input, EFAULT);
        return;
    }
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        state_->opened = failure(Status::openFailed, Side::input, errno);
        return;
    }
    // Stored before the check, so that the destructor closes the file even when the check turns it
    // down.
    state_->ownedDescriptor = descriptor;
    state_->opened = ReaderState::checkDescriptor(descriptor);
    if (!state_->opened) return;
    state_->useDescriptor(descriptor);
    state_->open(options, cacheSize);
}

// The descriptor is borrowed: it is not duplicated, so the caller must keep it open for as long as
// the Reader reads.
Reader::Reader(int descriptor, const Options& options, uint64_t cacheSize) : state_(made()) {
    if (!state_) return;
    state_->opened = ReaderState::checkDescriptor(descriptor);
    if (!state_->opened) return;
    state_->useDescriptor(descriptor);
    state_->open(options, cacheSize);
}

Reader::Reader(ReadAt readAt, void* context, const Options& options, uint64_t cacheSize) : state_(made()) {
    if (!state_) return;
    if (readAt == nullptr) {
        state_->opened = failure(Status::openFailed, Side::input, EFAULT);
        return;
    }
    // The function and its context must be in place before open(), which already reads through
    // them.
    state_->callback = readAt;
    state_->callbackContext = context;
    state_->source = ReadAtSource{&ReaderState::readCallback, state_.get()};
    state_->open(options, cacheSize);
}

Reader::~Reader() = default;
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;

namespace {
// result() returns a reference, so the failure for a Reader without state needs an object that
// outlives the call.
const Result& outOfMemory() {
    static const Result result = failure(Status::outOfMemory);
    return result;
}
}  // namespace

const Result& Reader::result() const { return state_ ? state_->opened : outOfMemory(); }

// After a good open, total is the size indexed so far as the walk got, given even if the walk
// ended in an error; the returned Result tells which it was. If opening failed, total is 0.
Result Reader::size(uint64_t& total) const {
    total = 0;
    if (!state_ || !state_->opened) return result();
    total = state_->reader->indexedSize();
    Result result = state_->convert(state_->reader->walkEnd(), 0);
    return result;
}

Result Reader::read(uint64_t offset, void* data, std::size_t length, std::size_t& got) {
    got = 0;
    if (!state_ || !state_->opened) return result();
    // A null buffer is accepted for a length of 0 and refused for anything longer.
    if (data == nullptr && length > 0) return failure(Status::openFailed, Side::output, EFAULT);
    return guarded([&] {
        // The read must finish before convert() is called, because got is filled by the one and
        // passed by value to the other.
        RunResult run = state_->reader->read(offset, static_cast<uint8_t*>(data), length, got);
        return state_->convert(run, got);
    });
}

// Empty when opening failed, as the list is filled only after a good open. The static vector gives
// a Reader without state something lasting to refer to.
const std::vector<ReaderSegment>& Reader::segments() const {
    static const std::vector<ReaderSegment> none;
    return state_ ? state_->segments : none;
}

}  // namespace zubrix
