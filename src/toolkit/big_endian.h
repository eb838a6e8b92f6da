// Unsigned numbers stored most significant byte first, as the archives'
// headers, frames and trailers hold them: `bytes` (1..8) bytes at p.
#pragma once

#include <cstdint>

namespace zubrix::detail {

inline uint64_t getBig(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The low `bytes` bytes of v.
inline void putBig(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace zubrix::detail
