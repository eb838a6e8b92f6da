/*
 * Buffers bytes between a caller and a C stream, a standard stream buffer, memory, or a source or
 * sink object. A reader serves bytes from the window between cur_ and end_, and refill() swaps in
 * the next window once that is used up. A writer gathers bytes in buffer_ and hands them on
 * through drain() and pass(). Failures are kept in flags and writing goes on after one, so the
 * caller learns of it from flush() or failed().
 */
#include "coder/byte_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <streambuf>

namespace zubrix::detail {

namespace {

// Bytes read from a stream buffer; -1 when it failed.
std::streamsize readSome(std::streambuf& stream, uint8_t* data, std::size_t size) {
    try {
        return stream.sgetn(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
    } catch (const std::exception&) {
        // sgetn gives 0 at the end of the data, so -1 keeps a failure distinct from it.
        return -1;
    }
}

bool writeAll(std::streambuf& stream, const uint8_t* data, std::size_t size) {
    try {
        auto wanted = static_cast<std::streamsize>(size);
        return stream.sputn(reinterpret_cast<const char*>(data), wanted) == wanted;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// refill() hands back the first byte of its new window, so that byte is stored singly. With 3
// bytes left and 10 wanted, 3 are copied, refill() supplies the fourth, and the next pass copies
// up to 6.
std::size_t ByteReader::read(uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t ready = std::min(size - done, static_cast<std::size_t>(end_ - cur_));
        // At the end of a memory reader cur_ is null, which memcpy must not get.
        if (ready > 0) std::memcpy(data + done, cur_, ready);
        cur_ += ready;
        done += ready;
        // Leaving before refill() keeps a satisfied read from waiting for more input or setting
        // pastEnd_.
        if (done == size) break;
        int c = refill();
        if (c < 0) break;
        data[done++] = static_cast<uint8_t>(c);
    }
    return done;
}

int ByteReader::refill() {
    // The consumed length is added before the pointers are cleared, or position() would lose it.
    delivered_ += cur_ - begin_;
    begin_ = cur_ = end_ = nullptr;
    if (source_ != nullptr) {
        std::size_t size = 0;
        failed_ = !source_->next(begin_, size, idle_);
        cur_ = begin_;
        end_ = begin_ + size;
        if (size > 0) return *cur_++;
    } else if ((file_ != nullptr || stream_ != nullptr) && !failed_) {
        buffer_.resize(1 << 16);
        std::size_t got = 0;
        if (file_ != nullptr) {
            got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            // Bytes that arrive ahead of an error are delivered first; the error counts once a
            // read brings none.
            if (got == 0 && std::ferror(file_)) {
                failed_ = true;
                error_ = errno;
            }
        } else {
            std::streamsize read = readSome(*stream_, buffer_.data(), buffer_.size());
            failed_ = read < 0;
            got = failed_ ? 0 : static_cast<std::size_t>(read);
        }
        begin_ = cur_ = buffer_.data();
        end_ = begin_ + got;
        if (got > 0) return *cur_++;
    }
    pastEnd_ = true;
    return -1;
}

ByteWriter::ByteWriter(std::streambuf& stream) : stream_(&stream) {
    try {
        std::streampos start = stream.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
        if (start != std::streampos(-1)) streamStart_ = static_cast<int64_t>(start);
    } catch (const std::exception&) {
    }
}

void ByteWriter::noteFailure(int error) {
    if (!failed_) error_ = error;
    failed_ = true;
}

void ByteWriter::pass(const uint8_t* data, std::size_t size) {
    if (file_ != nullptr) {
        if (std::fwrite(data, 1, size, file_) != size) noteFailure(errno);
    } else if (stream_ != nullptr) {
        if (!writeAll(*stream_, data, size)) noteFailure(0);
    } else if (sink_ != nullptr) {
        if (!sink_->take(data, size)) noteFailure(0);
    } else {
        memory_->insert(memory_->end(), data, data + size);
    }
    // Counted even after a failure, so that position() and the offsets in rewrite() still match
    // what the caller wrote.
    written_ += static_cast<int64_t>(size);
}

void ByteWriter::drain() {
    if (used_ == 0) return;
    pass(buffer_, used_);
    used_ = 0;
}

// Data that does not fit goes on uncopied, after the older bytes are drained to keep the order.
// With 60000 bytes held, 5536 are free, so a write of 6000 passes on 60000 and then 6000.
void ByteWriter::write(const uint8_t* data, std::size_t size) {
    if (size <= kBufferSize - used_) {
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
        return;
    }
    drain();
    pass(data, size);
}

bool ByteWriter::rewrite(int64_t offset, const uint8_t* data, std::size_t size) {
    // The range lies wholly in the buffer or wholly before it: the header is
    // the first thing written and goes out with the first drain.
    if (offset >= written_) {
        std::memcpy(buffer_ + (offset - written_), data, size);
        return true;
    }
    if (memory_ != nullptr) {
        std::memcpy(memory_->data() + offset, data, size);
        return true;
    }
    if (sink_ != nullptr) return false;
    // The buffered bytes belong at the end, so they must leave before the position moves back.
    drain();
    if (stream_ != nullptr) return rewriteStream(offset, data, size);
    if (std::fflush(file_) != 0 || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return false;
    bool ok = std::fwrite(data, 1, size, file_) == size;
    // The seek comes first in the condition so that later writes append even when the overwrite
    // failed.
    return std::fseek(file_, 0, SEEK_END) == 0 && ok;
}

// Offsets count from where the writer began, not from the start of the stream. With streamStart_
// 100 and written_ 5000, offset 2 seeks to 102 and the way back leads to 5100.
bool ByteWriter::rewriteStream(int64_t offset, const uint8_t* data, std::size_t size) {
    if (streamStart_ < 0) return false;
    const std::streampos failedSeek(-1);
    try {
        if (stream_->pubseekpos(streamStart_ + offset, std::ios_base::out) == failedSeek) return false;
        bool ok = writeAll(*stream_, data, size);
        return stream_->pubseekpos(streamStart_ + written_, std::ios_base::out) != failedSeek && ok;
    } catch (const std::exception&) {
        return false;
    }
}

bool ByteWriter::flush() {
    drain();
    if (file_ != nullptr && std::fflush(file_) != 0) noteFailure(errno);
    if (stream_ != nullptr) {
        // Starting at -1 makes an exception from pubsync() count as a failed flush.
        int synced = -1;
        try {
            synced = stream_->pubsync();
        } catch (const std::exception&) {
        }
        if (synced != 0) noteFailure(0);
    }
    return !failed_;
}

}  // namespace zubrix::detail
