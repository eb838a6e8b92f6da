#include "coder/block_encoder.h"

namespace zubrix::detail {

BlockEncoder::BlockEncoder(ByteWriter& out) : out_(out) {}

BlockEncoder::StepTables::StepTables() : reciprocal{}, renormBound{} {
    // With r = floor(2^44 / j), the high 32 bits of a * (r + 1) - 1 equal
    // floor(4096 a / j) for a 1 coded at p' = j, and those of (x + 1) * r - 1
    // equal floor((4096 (x + 1) - 1) / j) for a 0 of probability j / 4096,
    // for every state the encoder meets (x below 2^20).
    for (uint64_t j = 1; j < 4096; ++j) {
        uint64_t r = (uint64_t{1} << 44) / j;
        reciprocal[2 * j + 1] = r + 1;
        reciprocal[2 * (4096 - j)] = r;
    }
    // Over the states the encoder holds (1 .. 2^20 - 1) the coding step
    // grows with the state, so those whose step stays below 2^20 are the
    // ones up to a bound, found by bisection. Items that never occur
    // (p' = 0 or 4096) keep the bound 0.
    for (uint32_t item = 2; item < 8192; ++item) {
        if (reciprocal[item] == 0) continue;
        uint32_t low = 0, high = 1u << 20;  // the bound lies in [low, high)
        while (high - low > 1) {
            uint32_t middle = (low + high) / 2;
            (stepWith(reciprocal, middle, item) <= 0xFFFFF ? low : high) = middle;
        }
        renormBound[item] = low;
    }
}

const BlockEncoder::StepTables& BlockEncoder::stepTables() {
    static const StepTables tables;
    return tables;
}

// The whole model runs inside this loop, compiled for each instruction set.
// The model's walk is kept in locals over the call (BitPredictor::Walk says
// why).
ZUBRIX_MULTIVERSION void BlockEncoder::encodeBytes(const uint8_t* bytes, std::size_t count) {
    BitPredictor::Walk walk = predictor_.walk();
    int32_t n = n_;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t byte = bytes[i];
        if (i + 1 < count) predictor_.prefetchAhead(walk, byte, bytes[i + 1]);
        encodeStep<1>(walk, byte, n);
        encodeStep<2>(walk, byte, n);
        encodeStep<3>(walk, byte, n);
        encodeStep<4>(walk, byte, n);
        encodeStep<5>(walk, byte, n);
        encodeStep<6>(walk, byte, n);
        encodeStep<7>(walk, byte, n);
        encodeStep<8>(walk, byte, n);
    }
    n_ = n;
    predictor_.setWalk(walk);
}

ZUBRIX_MULTIVERSION void BlockEncoder::encodeBytes(const uint8_t* bytes, std::size_t count, const int16_t* mixed,
                                                   RefineStage& refine) {
    int pr = refine.pr();
    for (std::size_t i = 0; i < count; ++i) {
        // This byte and the next in one word, the next bit after each of
        // this byte's bits (-1 after the last bit of the batch).
        uint32_t window = static_cast<uint32_t>(bytes[i]) << 8 | (i + 1 < count ? bytes[i + 1] : 0);
        for (int k = 7; k >= 0; --k) {
            int bit = (bytes[i] >> k) & 1;
            int next = k > 0 || i + 1 < count ? static_cast<int>((window >> (k + 7)) & 1) : -1;
            if (ZUBRIX_UNLIKELY(n_ == kBlockItems)) flush();
            store(bit, pr);
            pr = refine.update(bit, *mixed++, next);
        }
    }
}

bool BlockEncoder::create() {
    return items_.allocate(kBlockItems) && area_.allocate(kAreaSize);
}

void BlockEncoder::flush() {
    int32_t count = n_;
    uint8_t* end = area_.data() + kAreaSize;
    uint8_t* pos = end;
    uint32_t x = 4096;
    while (n_ > 0) {
        uint32_t item = items_[--n_];
        while (x > tables_.renormBound[item]) {
            *--pos = static_cast<uint8_t>(x);
            x >>= 8;
        }
        x = codingStep(x, item);
    }
    if (count == kBlockItems) {
        pos -= 3;
    } else {
        pos -= 6;
        pos[3] = static_cast<uint8_t>(count >> 16);
        pos[4] = static_cast<uint8_t>(count >> 8);
        pos[5] = static_cast<uint8_t>(count);
        x |= 0x800000;
    }
    pos[0] = static_cast<uint8_t>(x >> 16);
    pos[1] = static_cast<uint8_t>(x >> 8);
    pos[2] = static_cast<uint8_t>(x);
    out_.write(pos, static_cast<std::size_t>(end - pos));
}

}  // namespace zubrix::detail
