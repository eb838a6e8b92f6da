/*
 * Handles the steps between blocks, the bulk loop and the final check; the first check to fail
 * records its values through fail(), and failed_ keeps later calls from replacing them.
 */
#include "coder/block_decoder.h"

namespace zubrix::detail {

int32_t BlockDecoder::read24() {
    // Separate statements fix the order of the three reads, which a single expression would leave
    // open.
    int b0 = in_.get();
    int b1 = in_.get();
    int b2 = in_.get();
    return (b0 * 256 + b1) * 256 + b2;
}

bool BlockDecoder::fail() {
    failed_ = true;
    errorX_ = x_;
    errorN_ = n_;
    errorPosition_ = in_.position();
    return false;
}

ZUBRIX_NOINLINE bool BlockDecoder::nextBlock() {
    if (failed_) return false;
    // A loop, because a block may hold no items: the header 80 10 00 00 00 00 gives state 4096 and
    // count 0, and the next header follows.
    while (n_ <= 0) {
        if (x_ != 4096 || n_ < 0) return fail();
        int32_t v = read24();
        if (v & 0x800000) {
            x_ = static_cast<uint32_t>(v) - 0x800000u;
            n_ = read24();
        } else {
            x_ = static_cast<uint32_t>(v);
            n_ = kBlockItems;
        }
        if (x_ < 4096 || x_ > 0xFFFFF || n_ < 0 || n_ > kBlockItems) return fail();
    }
    return true;
}

// The whole model runs inside this loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION std::size_t BlockDecoder::decodeBytes(uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        int byte = decodeByte();
        if (ZUBRIX_UNLIKELY(failed_)) return i;
        bytes[i] = static_cast<uint8_t>(byte);
    }
    return count;
}

bool BlockDecoder::checkEnd() {
    if (failed_) return false;
    if (n_ != 0 || x_ != 4096 || in_.pastEnd()) return fail();
    return true;
}

}  // namespace zubrix::detail
