// ZeroedArray: an owned, zero-filled array whose allocation can fail without
// ending the process. allocate() returns false when the memory cannot be had;
// the caller turns that into "out of memory". Large arrays come straight from
// the kernel as untouched zero pages, so a small input at a high memory digit
// only touches the pages it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "toolkit/platform.h"

namespace zubrix {

template <class T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() { std::free(block_); }

    // Obtains count zeroed elements whose first one lies on an `alignment`
    // boundary (a power of two). Arrays of 2 MiB or more are aligned to 2 MiB
    // and offered huge pages, which cuts TLB misses on the large tables.
    bool allocate(std::size_t count, std::size_t alignment = 64) {
        std::size_t bytes = count * sizeof(T);
        if (bytes >= kHugePage) alignment = kHugePage;
        void* block = std::calloc(bytes + alignment, 1);
        if (block == nullptr) return false;
        std::free(block_);
        block_ = block;
        auto address = reinterpret_cast<std::uintptr_t>(block);
        address = (address + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
        data_ = reinterpret_cast<T*>(address);
        if (bytes >= kHugePage) adviseHugePages(data_, bytes);
        return true;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;
    void* block_ = nullptr;
    T* data_ = nullptr;
};

}  // namespace zubrix
