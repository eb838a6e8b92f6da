// A byte buffer that grows at its end without copying what it holds: its
// pages are mapped anonymously, and the kernel moves them to a larger
// mapping when it grows (mremap), so that n bytes held take n bytes of
// memory, and at most one further chunk of address space, where a vector
// takes twice n while it copies itself. Its pages go back to the system
// when it is released or destroyed, whatever their number. Linux only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zubrix::detail {

class GrowingBuffer {
public:
    GrowingBuffer() = default;
    ~GrowingBuffer();
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;

    // Makes room for `more` bytes after the end, in whole chunks of `chunk`
    // bytes; false when the memory cannot be had (the content stays).
    bool makeRoom(std::size_t more, std::size_t chunk);
    // The room after the end, where added() takes bytes written there.
    uint8_t* end() { return data_ + size_; }
    void added(std::size_t bytes) { size_ += bytes; }

    const uint8_t* data() const { return data_; }
    uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Gives every page back to the system; the buffer is empty after it.
    void release();

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace zubrix::detail
