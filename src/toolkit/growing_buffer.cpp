/*
 * Holds the bytes in one anonymous mapping that makeRoom() creates on first need and later
 * enlarges with mremap, which may move it, so pointers taken from data() or end() before that call
 * can go stale.
 */
#include "toolkit/growing_buffer.h"

#include <sys/mman.h>

namespace zubrix::detail {

GrowingBuffer::~GrowingBuffer() { release(); }

void GrowingBuffer::release() {
    if (data_ != nullptr) munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

bool GrowingBuffer::makeRoom(std::size_t more, std::size_t chunk) {
    if (capacity_ - size_ >= more) return true;
    std::size_t wanted = size_ + more;
    // Rounds up to whole chunks: 5000 bytes wanted with a chunk of 4096 give 8192.
    std::size_t capacity = (wanted + chunk - 1) / chunk * chunk;
    void* moved = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = capacity;
    return true;
}

}  // namespace zubrix::detail
