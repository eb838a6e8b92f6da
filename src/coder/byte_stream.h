// ByteReader and ByteWriter: the buffered byte streams the coder and the run
// loops use, over a C stream, a standard stream or memory. They count the bytes they pass
// on, which is the stream position the statistics line and the archive
// error report, and they keep errors for the caller to examine instead of
// reporting them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <vector>

#include "toolkit/platform.h"

namespace zubrix::detail {

// Called by a reader whose source is about to wait for more input, so that
// a run loop can first pass on what it has ready; drain asks it to pass on
// everything it holds in flight. false ends the input there.
struct IdleHook {
    bool (*call)(void* context, bool drain) = nullptr;
    void* context = nullptr;
};

// An IdleHook that calls `idle(drain)`, which must outlive it.
template <class Idle>
IdleHook makeIdleHook(Idle& idle) {
    return IdleHook{[](void* context, bool drain) { return (*static_cast<Idle*>(context))(drain); }, &idle};
}

// A source that lends a reader its bytes where they lie, for input that
// arrives in pieces (the incremental interface).
class ByteSource {
public:
    // The next bytes; size 0 at the end of the input. idle is the reader's.
    // false when the input failed instead.
    virtual bool next(const uint8_t*& data, std::size_t& size, const IdleHook& idle) = 0;

protected:
    ~ByteSource() = default;
};

// A sink that takes a writer's bytes as they leave its buffer.
class ByteSink {
public:
    // false when the bytes could not be taken.
    virtual bool take(const uint8_t* data, std::size_t size) = 0;

protected:
    ~ByteSink() = default;
};

class ByteReader {
public:
    explicit ByteReader(std::FILE* file) : file_(file) {}
    ByteReader(const uint8_t* data, std::size_t size) : begin_(data), cur_(data), end_(data + size) {}
    // Reads from the buffer's current position; an exception from it counts
    // as a read error.
    explicit ByteReader(std::streambuf& stream) : stream_(&stream) {}
    explicit ByteReader(ByteSource& source) : source_(&source) {}
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    // The next byte, 0..255, or -1 at the end of the input or after a read error.
    ZUBRIX_INLINE int get() {
        if (ZUBRIX_LIKELY(cur_ < end_)) return *cur_++;
        return refill();
    }

    // For a loop that reads bytes through its own locals: the buffered bytes
    // not read yet are [cursor(), bufferEnd()); setCursor() hands back how
    // far the loop read, before any other call.
    const uint8_t* cursor() const { return cur_; }
    const uint8_t* bufferEnd() const { return end_; }
    void setCursor(const uint8_t* cursor) { cur_ = cursor; }

    // Copies up to `size` bytes; fewer only at the end of the input or after
    // a read error. Returns how many.
    std::size_t read(uint8_t* data, std::size_t size);

    // Bytes delivered so far.
    int64_t position() const { return delivered_ + (cur_ - begin_); }
    // A get() has returned -1.
    bool pastEnd() const { return pastEnd_; }
    // A read of the underlying stream has failed (as opposed to ending).
    bool failed() const { return failed_; }
    // The errno value of the failed read, 0 if none failed.
    int error() const { return error_; }

    // A source's reader: the bytes lent but not yet read, and a new place
    // for them (the same bytes, where the source now keeps them).
    std::size_t unread() const { return static_cast<std::size_t>(end_ - cur_); }
    void relend(const uint8_t* data, std::size_t size) {
        delivered_ += cur_ - begin_;
        begin_ = cur_ = data;
        end_ = data + size;
    }
    // Set by a run loop for the time it reads (IdleScope).
    void setIdle(const IdleHook& idle) { idle_ = idle; }

private:
    int refill();

    std::FILE* file_ = nullptr;
    std::streambuf* stream_ = nullptr;
    ByteSource* source_ = nullptr;
    IdleHook idle_;
    const uint8_t* begin_ = nullptr;
    const uint8_t* cur_ = nullptr;
    const uint8_t* end_ = nullptr;
    int64_t delivered_ = 0;
    bool pastEnd_ = false;
    bool failed_ = false;
    int error_ = 0;
    std::vector<uint8_t> buffer_;
};

// Gives a reader an idle hook for the life of the scope.
class IdleScope {
public:
    IdleScope(ByteReader& in, const IdleHook& idle) : in_(in) { in_.setIdle(idle); }
    ~IdleScope() { in_.setIdle(IdleHook{}); }
    IdleScope(const IdleScope&) = delete;
    IdleScope& operator=(const IdleScope&) = delete;

private:
    ByteReader& in_;
};

class ByteWriter {
public:
    explicit ByteWriter(std::FILE* file) : file_(file) {}
    // Appends to memory, which must start empty for rewrite() to be right.
    explicit ByteWriter(std::vector<uint8_t>& memory) : memory_(&memory) {}
    // Writes at the buffer's current position; rewrite() needs it seekable.
    // A short write or an exception from it counts as a write error.
    explicit ByteWriter(std::streambuf& stream);
    // Passes the bytes to a sink; rewrite() cannot be done.
    explicit ByteWriter(ByteSink& sink) : sink_(&sink) {}
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    ZUBRIX_INLINE void put(int byte) {
        if (ZUBRIX_UNLIKELY(used_ == kBufferSize)) drain();
        buffer_[used_++] = static_cast<uint8_t>(byte);
    }
    void write(const uint8_t* data, std::size_t size);

    // Overwrites bytes already written at `offset` (a seek on a file).
    // Returns false when that cannot be done.
    bool rewrite(int64_t offset, const uint8_t* data, std::size_t size);

    // Passes every byte on (fflush on a file); returns false if any write failed.
    bool flush();

    int64_t position() const { return written_ + static_cast<int64_t>(used_); }
    bool failed() const { return failed_; }
    // The errno value of the first failed write, 0 if none failed.
    int error() const { return error_; }

private:
    static constexpr std::size_t kBufferSize = 1 << 16;
    void drain();
    void noteFailure(int error);
    void pass(const uint8_t* data, std::size_t size);
    bool rewriteStream(int64_t offset, const uint8_t* data, std::size_t size);

    std::FILE* file_ = nullptr;
    std::streambuf* stream_ = nullptr;
    ByteSink* sink_ = nullptr;
    int64_t streamStart_ = -1;  // the stream's position at the start, -1 when it has none
    std::vector<uint8_t>* memory_ = nullptr;
    int64_t written_ = 0;
    std::size_t used_ = 0;
    bool failed_ = false;
    int error_ = 0;
    uint8_t buffer_[kBufferSize];
};

}  // namespace zubrix::detail
