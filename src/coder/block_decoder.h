// BlockDecoder: the decompressing side of the uABS block coder. It reads the
// blocks front to back and yields the bits in the order they were stored,
// running the same BitPredictor as the encoder: decodeBit() takes pr(), finds
// the bit from the state, lets the model learn it, and only then updates the
// state and reads code bytes (while the state is below 4096).
//
// A block header is read only inside the call that needs the block's first
// bit, after checking that the previous block decoded back to the state 4096.
// An inconsistent header or state makes the decoder fail: failed() turns
// true, the values at the failed check are kept (errorState(), errorCount(),
// errorPosition()), and every later call returns 0 without reading or
// learning. checkEnd(), after the last bit, fails the same way unless the
// current block is used up exactly and no read went past the end of input.
#pragma once

#include <cstdint>

#include "coder/byte_stream.h"
#include "model/bit_predictor.h"

namespace zubrix::detail {

class BlockDecoder {
public:
    static constexpr int32_t kBlockItems = 524288;

    explicit BlockDecoder(ByteReader& in) : in_(in) {}

    BitPredictor& predictor() { return predictor_; }

    ZUBRIX_INLINE int decodeBit() {
        int pr = predictor_.pr();
        return decodeWith<true>(pr);
    }

    // Decodes up to `count` bytes into `bytes` and returns how many it
    // restored: `count`, or fewer when the decoder failed.
    std::size_t decodeBytes(uint8_t* bytes, std::size_t count);

    // Decodes one item with the probability pr (0..4095) that a model gives
    // for it, without asking or training the run's predictor: the counterpart
    // of BlockEncoder::encodeItem.
    int decodeItem(int pr) { return decodeWith<false>(pr); }

    bool checkEnd();

    bool failed() const { return failed_; }
    uint32_t errorState() const { return errorX_; }
    int32_t errorCount() const { return errorN_; }
    int64_t errorPosition() const { return errorPosition_; }

    uint32_t state() const { return x_; }
    int32_t itemsLeft() const { return n_; }

private:
    // Decodes one bit with probability pr; when `learn`, the predictor learns
    // it (before the state moves on) and pr becomes the next bit's.
    template <bool learn>
    ZUBRIX_INLINE int decodeWith(int& pr) {
        Local c{x_, n_, in_.cursor(), in_.bufferEnd()};
        int bit = decodeIn(c, pr, [&](int decoded) ZUBRIX_LAMBDA_INLINE {
            if (learn) pr = predictor_.update(decoded);
        });
        keep(c);
        return bit;
    }

    // The coder's state, in locals over decodeBytes(): the model's stores of
    // bytes would otherwise make the compiler write and read the members
    // through memory at every bit.
    struct Local {
        uint32_t x;
        int32_t n;
        const uint8_t* cur;
        const uint8_t* end;
    };
    // One bit with probability pr from the state in `c`: learnBit(bit) lets
    // the model learn it, before the state moves on.
    template <class LearnBit>
    ZUBRIX_INLINE int decodeIn(Local& c, int pr, LearnBit&& learnBit);
    // decodeWith() for the done-th bit of a byte, on the locals.
    template <int done>
    ZUBRIX_INLINE int decodeStep(Local& c, BitPredictor::Walk& walk) {
        return decodeIn(c, walk.pr, [&](int bit) ZUBRIX_LAMBDA_INLINE { predictor_.step<done, true, true>(walk, bit); });
    }
    // Writes the locals back, but for a failure, which keeps the state it
    // failed in (see nextBlockFrom()).
    void keep(const Local& c) {
        if (!failed_) {
            x_ = c.x;
            n_ = c.n;
        }
        in_.setCursor(c.cur);
    }
    ZUBRIX_NOINLINE bool nextBlockFrom(Local& c);
    ZUBRIX_NOINLINE int refillFrom(Local& c);

    bool nextBlock();
    int32_t read24();
    bool fail();

    BitPredictor predictor_;
    ByteReader& in_;
    uint32_t x_ = 4096;
    int32_t n_ = 0;
    bool failed_ = false;
    uint32_t errorX_ = 0;
    int32_t errorN_ = 0;
    int64_t errorPosition_ = 0;
};

template <class LearnBit>
ZUBRIX_INLINE int BlockDecoder::decodeIn(Local& c, int pr, LearnBit&& learnBit) {
    if (ZUBRIX_UNLIKELY(c.n <= 0) && !nextBlockFrom(c)) return 0;
    uint32_t p = static_cast<uint32_t>(pr < 2048 ? pr + 1 : pr);
    // Undoes one coding step: x1 = ceil(x p' / 4096), and the bit is 1
    // exactly when ceil((x + 1) p' / 4096) - x1 = 1, which is when the low
    // 12 bits of x p' - 1 reach 4096 - p'. x p' < 2^32 for sound states.
    uint32_t t = c.x * p - 1;
    // A branch rather than a flag: the processor guesses the bit and
    // starts the model's update before the multiplication that decides
    // it is done; a wrong guess costs a pipeline flush. Measured 3-4%
    // faster on text and on machine code.
    int bit;
    if ((t & 0xFFF) >= 4096 - p) {
        bit = 1;
        ZUBRIX_KEEP_BRANCH();
    } else {
        bit = 0;
    }
    learnBit(bit);
    uint32_t x1 = (t >> 12) + 1;
    c.x = bit ? x1 : c.x - x1;
    // A read past the end gives -1, which enters the state as x * 256 - 1.
    while (c.x < 4096) c.x = c.x * 256 + static_cast<uint32_t>(c.cur < c.end ? *c.cur++ : refillFrom(c));
    --c.n;
    return bit;
}

}  // namespace zubrix::detail
