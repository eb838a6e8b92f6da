#include "model/bit_predictor.h"

#include "toolkit/bit_history.h"

namespace zubrix {

namespace {
bool isUpper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
bool isLower(uint32_t c) { return c >= 'a' && c <= 'z'; }
}  // namespace

BitPredictor::BitPredictor() {
    // The order-1 table exists from the start, so that the state pointers have
    // somewhere to point before the components are created.
    order1_.allocate(65536);
    for (uint8_t*& p : statePtr_) p = order1_.data();
}

bool BitPredictor::create(uint32_t modelSize) {
    if (order1_.data() == nullptr) return false;
    if (!slots_.create(2 * modelSize)) return false;
    for (ProbMap& map : maps_)
        if (!map.create(256)) return false;
    if (!refine1_.create(256) || !refine2_.create(16384)) return false;
    if (!mixer_.create(80)) return false;
    if (!match_.create(modelSize)) return false;
    created_ = true;
    return true;
}

void BitPredictor::update(int bit) {
    // The pointers may alias: advance them one after another.
    for (uint8_t* p : statePtr_) *p = BitHistoryTable::next(*p, bit);

    mixer_.train(bit);

    ++bitCount_;
    c0_ = 2 * c0_ + static_cast<uint32_t>(bit);
    if (c0_ >= 256) {
        uint32_t ch = c0_ - 256;
        c4_ = (c4_ << 8) | ch;
        ctx_[0] = ch << 8;
        ctx_[1] = ((c4_ & 0xFFFF) << 5) | 0x57000000u;
        ctx_[2] = c4_ * 768;
        ctx_[3] = c4_ * 5;
        ctx_[4] = (ctx_[4] * 352 + ch * 13) & 0x3FFFFFFFu;
        uint32_t folded = isUpper(ch) ? ch + 32 : ch;
        ctx_[5] = isLower(folded) ? (ctx_[5] + folded) * 56 : 0;
        for (int k = 1; k < 6; ++k) statePtr_[k] = slots_.find(ctx_[k]) + 1;
        c0_ = 1;
        bitCount_ = 0;
    } else if (bitCount_ == 4) {
        for (int k = 1; k < 6; ++k) statePtr_[k] = slots_.find(ctx_[k] + c0_) + 1;
    } else {
        // Inside a nibble: step from byte 1 to 2 + b1, 4 + b1 + 2*b2, 8 + ...
        int advance = (bit + 1) << ((bitCount_ & 3) - 1);
        for (int k = 1; k < 6; ++k) statePtr_[k] += advance;
    }
    statePtr_[0] = &order1_[c0_ + ctx_[0]];

    int length = match_.step(bit, mixer_);

    for (int k = 0; k < 6; ++k) {
        maps_[k].update(bit, 1023);
        mixer_.add(logit(maps_[k].predict(*statePtr_[k])));
    }

    int base;
    if (length > 0) {
        base = 5 + (length >= 8) + (length >= 12) + (length >= 16) + (length >= 32);
    } else {
        base = (*statePtr_[1] != 0) + (*statePtr_[2] != 0) + (*statePtr_[3] != 0) + (*statePtr_[4] != 0);
    }
    uint32_t c1 = c4_ & 0xFF;
    mixer_.select(base + 10 * static_cast<int>(c1 >> 5));
    int pr0 = mixer_.mix();

    refine1_.update(bit);
    int pr1 = (3 * refine1_.refine(pr0, static_cast<int>(c0_)) + pr0) >> 2;
    refine2_.update(bit);
    pr_ = (3 * refine2_.refine(pr1, static_cast<int>(c0_ ^ (c1 << 6))) + pr1) >> 2;
}

}  // namespace zubrix
