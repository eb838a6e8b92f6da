#include "coder/byte_stream.h"

#include <cerrno>
#include <cstring>

namespace zubrix {

int ByteReader::refill() {
    delivered_ += cur_ - begin_;
    begin_ = cur_ = end_ = nullptr;
    if (file_ != nullptr && !failed_) {
        buffer_.resize(1 << 16);
        std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        if (got == 0 && std::ferror(file_)) {
            failed_ = true;
            error_ = errno;
        }
        begin_ = cur_ = buffer_.data();
        end_ = begin_ + got;
        if (got > 0) return *cur_++;
    }
    pastEnd_ = true;
    return -1;
}

void ByteWriter::noteFailure() {
    if (!failed_) error_ = errno;
    failed_ = true;
}

void ByteWriter::drain() {
    if (used_ == 0) return;
    if (file_ != nullptr) {
        if (std::fwrite(buffer_, 1, used_, file_) != used_) noteFailure();
    } else {
        memory_->insert(memory_->end(), buffer_, buffer_ + used_);
    }
    written_ += static_cast<int64_t>(used_);
    used_ = 0;
}

void ByteWriter::write(const uint8_t* data, std::size_t size) {
    if (size <= kBufferSize - used_) {
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
        return;
    }
    drain();
    if (file_ != nullptr) {
        if (std::fwrite(data, 1, size, file_) != size) noteFailure();
    } else {
        memory_->insert(memory_->end(), data, data + size);
    }
    written_ += static_cast<int64_t>(size);
}

bool ByteWriter::rewrite(int64_t offset, const uint8_t* data, std::size_t size) {
    // The range lies wholly in the buffer or wholly before it: the header is
    // the first thing written and goes out with the first drain.
    if (offset >= written_) {
        std::memcpy(buffer_ + (offset - written_), data, size);
        return true;
    }
    if (file_ == nullptr) {
        std::memcpy(memory_->data() + offset, data, size);
        return true;
    }
    drain();
    if (std::fflush(file_) != 0 || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return false;
    bool ok = std::fwrite(data, 1, size, file_) == size;
    return std::fseek(file_, 0, SEEK_END) == 0 && ok;
}

bool ByteWriter::flush() {
    drain();
    if (file_ != nullptr && std::fflush(file_) != 0) noteFailure();
    return !failed_;
}

}  // namespace zubrix
