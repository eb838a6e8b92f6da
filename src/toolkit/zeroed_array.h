// ZeroedArray: an owned, zero-filled array whose allocation can fail without
// ending the process. allocate() returns false when the memory cannot be had;
// the caller turns that into "out of memory". Large arrays come straight from
// the kernel as untouched zero pages, so a small input at a high memory digit
// only touches the pages it uses.
//
// Arrays of 64 KiB or more are mapped straight from the kernel and unmapped
// when freed, so that the memory of a model goes back to the system with it:
// freed to the C library, blocks below its mmap threshold (which rises to
// the size of the largest block freed) stay with the process.
//
// Huge pages cut the TLB misses of random access to a large table, but each
// first touch then costs 2 MiB instead of 4 KiB. They pay only when the input
// is long enough to touch most of the table anyway: hugePagesPay() says so
// for a table of `bytes` and an input of `inputBytes` (a handful of random
// accesses per input byte, so about one byte of input per 8 KiB of table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "toolkit/platform.h"

namespace zubrix::detail {

inline bool hugePagesPay(std::size_t bytes, int64_t inputBytes) {
    return inputBytes >= static_cast<int64_t>(bytes / 8192);
}

template <class T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() { release(); }

    // Obtains count zeroed elements whose first one lies on an `alignment`
    // boundary (a power of two). With `hugePages`, an array of 2 MiB or more
    // is aligned to 2 MiB and offered huge pages.
    bool allocate(std::size_t count, std::size_t alignment = 64, bool hugePages = false) {
        std::size_t bytes = count * sizeof(T);
        hugePages = hugePages && bytes >= kHugePage;
        if (hugePages) alignment = kHugePage;
        // Large arrays are mapped, so that freeing one gives its memory back
        // to the system at once; small ones come from the C library.
        bool mapped = bytes >= kMappedFrom;
        void* block = mapped ? mapZeroed(bytes, alignment) : std::calloc(bytes + alignment, 1);
        if (block == nullptr) return false;
        release();
        block_ = block;
        mapped_ = mapped;
        auto address = reinterpret_cast<std::uintptr_t>(block);
        address = (address + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
        data_ = reinterpret_cast<T*>(address);
        if (hugePages) adviseHugePages(data_, bytes);
        hugePages_ = hugePages;
        bytes_ = bytes;
        return true;
    }

    // For an array given huge pages, whose pages the input will touch
    // nearly all: has the kernel back slice `part` of `parts` with memory
    // now (see populateForWriting()), so that the threads that call it pay
    // for the first touches together. Does nothing for other arrays.
    void populate(int part, int parts) {
        if (!hugePages_) return;
        std::size_t pages = (bytes_ + kHugePage - 1) / kHugePage;
        std::size_t first = pages * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts) * kHugePage;
        std::size_t last = pages * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts) * kHugePage;
        last = last < bytes_ ? last : bytes_;
        if (last > first) populateForWriting(reinterpret_cast<char*>(data_) + first, last - first);
    }

    // For an array that is filled whole at once: has the kernel back all of
    // it with memory in one call, cheaper than a fault for each page of a
    // mapped array. Does nothing for a small one, which the C library gave.
    void populateAll() {
        if (mapped_ && bytes_ > 0) populateForWriting(data_, bytes_);
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 16;

    void release() {
        if (mapped_) {
            unmapMemory(block_, bytes_);
        } else {
            std::free(block_);
        }
        block_ = nullptr;
    }

    void* block_ = nullptr;
    bool mapped_ = false;
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool hugePages_ = false;
};

}  // namespace zubrix::detail
