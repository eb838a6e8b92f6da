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

bool BlockDecoder::nextBlockFrom(Local& c) {
    x_ = c.x;
    n_ = c.n;
    in_.setCursor(c.cur);
    bool ok = nextBlock();
    c = {x_, n_, in_.cursor(), in_.bufferEnd()};
    // A failed decoder learns no more bits: the rest of the byte's steps,
    // whose places are fixed, fail here too.
    if (!ok) c.n = 0;
    return ok;
}

int BlockDecoder::refillFrom(Local& c) {
    in_.setCursor(c.cur);
    int byte = in_.get();
    c.cur = in_.cursor();
    c.end = in_.bufferEnd();
    return byte;
}

// The whole model runs inside this loop, compiled for each instruction set:
// the coder's and the model's state in locals (Local, BitPredictor::Walk).
ZUBRIX_MULTIVERSION std::size_t BlockDecoder::decodeBytes(uint8_t* bytes, std::size_t count) {
    BitPredictor::Walk walk = predictor_.walk();
    Local c{x_, n_, in_.cursor(), in_.bufferEnd()};
    std::size_t i = 0;
    for (; i < count; ++i) {
        int byte = decodeStep<1>(c, walk) << 7;
        byte |= decodeStep<2>(c, walk) << 6;
        byte |= decodeStep<3>(c, walk) << 5;
        byte |= decodeStep<4>(c, walk) << 4;
        byte |= decodeStep<5>(c, walk) << 3;
        byte |= decodeStep<6>(c, walk) << 2;
        byte |= decodeStep<7>(c, walk) << 1;
        byte |= decodeStep<8>(c, walk);
        if (ZUBRIX_UNLIKELY(failed_)) break;
        bytes[i] = static_cast<uint8_t>(byte);
    }
    keep(c);
    predictor_.setWalk(walk);
    return i;
}

bool BlockDecoder::checkEnd() {
    if (failed_) return false;
    if (n_ != 0 || x_ != 4096 || in_.pastEnd()) return fail();
    return true;
}

}  // namespace zubrix::detail
