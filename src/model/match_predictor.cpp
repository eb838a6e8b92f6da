#include "model/match_predictor.h"

namespace zubrix::detail {

bool MatchPredictor::create(uint32_t modelSize, int64_t inputBytes) {
    bufferMask_ = static_cast<int32_t>(modelSize / 2 - 1);
    hashMask_ = static_cast<int32_t>(modelSize / 8 - 1);
    bool huge = hugePagesPay(modelSize / 2, inputBytes);
    return map_.create(56 * 256) && buffer_.allocate(modelSize / 2, 64, huge) &&
           positions_.allocate(modelSize / 8, 64, huge);
}

// Counts how many bytes before the candidate agree with the bytes before
// writePos, comparing backwards, up to kMaxLength; the candidate side stops
// before it would reach the oldest byte of the ring.
void MatchPredictor::verify() {
    if (matchPtr_ == writePos_) return;
    while (matchLen_ < kMaxLength) {
        int32_t candidate = (matchPtr_ - matchLen_ - 1) & bufferMask_;
        if (candidate == writePos_) break;
        if (buffer_[candidate] != buffer_[(writePos_ - matchLen_ - 1) & bufferMask_]) break;
        ++matchLen_;
    }
}

// The byte-boundary part of a step: store the byte, move the hashes on, go
// on with the match or look for a new one, and note the new positions.
// Writing the positions here, before the step's prediction rather than after
// it, changes nothing: only the next boundary reads them.
ZUBRIX_NOINLINE void MatchPredictor::completeByte() {
    bitCount_ = 0;
    Hashes after = hashesAfter(hashes(), static_cast<uint32_t>(partialByte_));
    longHash_ = after.longHash;
    shortHash_ = after.shortHash;
    buffer_[writePos_] = static_cast<uint8_t>(partialByte_ & 255);
    partialByte_ = 1;
    writePos_ = (writePos_ + 1) & bufferMask_;
    if (matchLen_ > 0) {
        // The completed byte is not compared with the predicted one.
        matchPtr_ = (matchPtr_ + 1) & bufferMask_;
        if (matchLen_ < kMaxLength) ++matchLen_;
    } else {
        matchPtr_ = positions_[longHash_];
        verify();
    }
    if (matchLen_ <= 1) {
        matchLen_ = 0;
        matchPtr_ = positions_[shortHash_];
        verify();
    }
    positions_[longHash_] = writePos_;
    positions_[shortHash_] = writePos_;

    predicted_ = buffer_[matchPtr_] + 256;
    int row = matchLen_ < 16 ? 2 * matchLen_ : 2 * (matchLen_ >> 2) + 24;
    contextBase_ = row * 256 + buffer_[(writePos_ - 1) & bufferMask_];
}

}  // namespace zubrix::detail
