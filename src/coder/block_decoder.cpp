#include "coder/block_decoder.h"

namespace zubrix {

int32_t BlockDecoder::read24() {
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

bool BlockDecoder::checkEnd() {
    if (failed_) return false;
    if (n_ != 0 || x_ != 4096 || in_.pastEnd()) return fail();
    return true;
}

}  // namespace zubrix
