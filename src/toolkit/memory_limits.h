// What the process may still take before the kernel stops it, read from
// /proc and /sys (Linux; elsewhere only what getrlimit() tells):
//  - memory: the smallest of MemAvailable and, for the memory cgroup of the
//    process and each of its parents (cgroup v2 memory.max, v1
//    memory.limit_in_bytes), the limit minus the memory in use there (the
//    usage less its inactive file pages, which the kernel reclaims first);
//  - address space: what RLIMIT_AS leaves beyond the address space mapped
//    (VmSize) and RLIMIT_DATA beyond the data mapped (VmData).
// kNoLimit stands for a limit that is not set or cannot be read. The figures
// are a moment's: other processes change them.
#pragma once

#include <cstdint>

namespace zubrix::detail {

constexpr uint64_t kNoLimit = UINT64_MAX;

struct MemoryHeadroom {
    uint64_t memory = kNoLimit;
    uint64_t addressSpace = kNoLimit;
};

MemoryHeadroom memoryHeadroom();

// The address space a further thread takes before it does any work: its
// stack (RLIMIT_STACK, as the C library sizes it) and the malloc arena the
// C library reserves for it (64 MiB on 64-bit systems).
uint64_t threadAddressSpace();

}  // namespace zubrix::detail
