/*
 * Moves bytes between a file descriptor and two separate buffers. underflow fills the read buffer
 * with one read call, while full or synced output goes through flushOutput, which loops until all
 * is written. Seeking flushes first, then drops what was read ahead.
 */
#include "cli/descriptor_stream.h"

#include <cerrno>

#include <unistd.h>

namespace zubrix {

namespace {
constexpr std::size_t kBufferSize = 1 << 16;
}

DescriptorBuffer::DescriptorBuffer(int descriptor)
    : descriptor_(descriptor), readBuffer_(kBufferSize), writeBuffer_(kBufferSize) {
    setp(writeBuffer_.data(), writeBuffer_.data() + writeBuffer_.size());
}

// An error in this last flush can no longer be read from error(), so flush the stream and check
// before destroying it.
DescriptorBuffer::~DescriptorBuffer() { flushOutput(); }

DescriptorBuffer::int_type DescriptorBuffer::underflow() {
    ssize_t got;
    do got = ::read(descriptor_, readBuffer_.data(), readBuffer_.size());
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0 && error_ == 0) error_ = errno;
        return traits_type::eof();
    }
    setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data() + got);
    return traits_type::to_int_type(*gptr());
}

bool DescriptorBuffer::flushOutput() {
    const char* next = pbase();
    while (next < pptr()) {
        ssize_t written = ::write(descriptor_, next, static_cast<std::size_t>(pptr() - next));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
            if (error_ == 0) error_ = written < 0 ? errno : EIO;
            return false;
        }
        next += written;
    }
    setp(writeBuffer_.data(), writeBuffer_.data() + writeBuffer_.size());
    return true;
}

// A successful flush empties the whole buffer, so there is room for c afterwards.
DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
    if (!flushOutput()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int DescriptorBuffer::sync() { return flushOutput() ? 0 : -1; }

DescriptorBuffer::pos_type DescriptorBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode) {
    if (!flushOutput()) return pos_type(off_type(-1));
    // The descriptor stands past the bytes read ahead into the buffer.
    if (direction == std::ios_base::cur) offset -= egptr() - gptr();
    // After reading 100 bytes and consuming 30, a relative seek by 0 has become -70 here, which
    // lands on the reader's position, 30.
    int whence = direction == std::ios_base::beg ? SEEK_SET : direction == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    off_t position = ::lseek(descriptor_, offset, whence);
    if (position < 0) return pos_type(off_type(-1));  // not an error: the descriptor cannot seek
    // An empty read area forces the next read to fetch from the new position.
    setg(readBuffer_.data(), readBuffer_.data(), readBuffer_.data());
    return pos_type(position);
}

DescriptorBuffer::pos_type DescriptorBuffer::seekpos(pos_type position, std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

}  // namespace zubrix
