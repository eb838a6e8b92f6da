// MatchPredictor: finds an earlier occurrence of the latest bytes in its own
// ring buffer of the coded data and predicts that the data goes on as it did
// there. step(bit) learns the coded bit and returns the mixer input for the
// next one: the logit of an adaptive probability chosen by match length,
// expected bit and last byte, or by the partial byte when there is no match.
// matchLength() is then the match length, 0..62. step() leaves the training
// of its map on the bit to the caller (map().update(bit, 1023), before step),
// which may train it together with other maps.
//
// Candidates come from two rolling hashes of the last bytes (multipliers 24
// and 160) into one table of buffer positions; a candidate counts only as far
// as a backward comparison bears it out. While a match lasts no lookup is
// made; it ends at the first of a byte's first seven bits that disagrees.
#pragma once

#include <cstdint>

#include "toolkit/logistic.h"
#include "toolkit/prob_map.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

class MatchPredictor {
public:
    static constexpr int kMaxLength = 62;

    // modelSize: a power of two of at least 2^20; the buffer takes
    // modelSize/2 bytes and the position table modelSize/8 entries.
    // inputBytes, the expected input length, decides on huge pages.
    // Returns false when memory cannot be had.
    bool create(uint32_t modelSize, int64_t inputBytes = 0);

    ZUBRIX_INLINE int step(int bit) {
        partialByte_ = 2 * partialByte_ + bit;
        if (++bitCount_ == 8) completeByte();
        int context = partialByte_;
        if (matchLen_ > 0) {
            // The bits so far agree with the top bitCount bits of the predicted
            // byte (always, at a byte boundary); 256 marks its leading 1.
            if ((predicted_ >> (8 - bitCount_)) == partialByte_) {
                int expected = (predicted_ >> (7 - bitCount_)) & 1;
                context = contextBase_ + 256 * expected;
            } else {
                matchLen_ = 0;
            }
        }
        return logit(map_.predict(context));
    }

    // step() for a loop that keeps what a bit moves in its own locals (the
    // MatchStage's and BitPredictor's byte loops): between byte boundaries
    // the match length, the predicted byte and the match context live in a
    // Walk; the members are read and written only at the boundary.
    struct Walk {
        int32_t matchLength;
        int32_t predicted;    // the predicted byte + 256
        int32_t contextBase;  // the match context for expected bit 0
    };
    Walk walk() const { return {matchLen_, predicted_, contextBase_}; }

    // The `done`-th bit of a byte (1..8, most significant first), with
    // `partial` the partial byte after it with its leading 1 (256..511 after
    // the eighth, the byte's boundary, where the predictor goes on with the
    // match or looks for a new one): returns the map context that step()
    // would choose; the match ends where the bit disagrees. `done` is a
    // constant where the caller's loop fixes each bit's place. branchFree
    // makes the choice with selects: for a loop whose next step waits on it
    // (a decoder), as whether a match's next bit is as predicted is a coin
    // toss to a branch predictor; a loop that runs ahead (MatchStage) is
    // faster with the branches (measured: 7% fewer instructions).
    template <bool branchFree>
    ZUBRIX_INLINE int32_t stepWalk(int done, Walk& walk, uint32_t partial) {
        int inByte = done & 7;  // the bits of the partial byte after this one
        if (done == 8) {
            partialByte_ = static_cast<int32_t>(partial);
            matchLen_ = walk.matchLength;
            completeByte();
            walk = {matchLen_, predicted_, contextBase_};
        }
        int32_t partialByte = inByte == 0 ? 1 : static_cast<int32_t>(partial);
        if (branchFree) {
            bool agrees = (walk.predicted >> (8 - inByte)) == partialByte;
            walk.matchLength &= -static_cast<int32_t>(agrees);
            int32_t expected = (walk.predicted >> (7 - inByte)) & 1;
            return walk.matchLength > 0 ? walk.contextBase + 256 * expected : partialByte;
        }
        int32_t context = partialByte;
        if (walk.matchLength > 0) {
            if ((walk.predicted >> (8 - inByte)) == partialByte)
                context = walk.contextBase + 256 * ((walk.predicted >> (7 - inByte)) & 1);
            else
                walk.matchLength = 0;
        }
        return context;
    }

    // The map entries that the bit after stepWalk(done) may choose: with a
    // match those of its two expected bits, without it those of the two
    // partial bytes after this one (none after the seventh bit).
    ZUBRIX_INLINE static void prefetchMapWalk(int done, const Walk& walk, const uint32_t* entries, uint32_t partial) {
        uint32_t partialByte = (done & 7) == 0 ? 1 : partial;
        if (walk.matchLength > 0) {
            prefetch(&entries[static_cast<uint32_t>(walk.contextBase)]);
            prefetch(&entries[static_cast<uint32_t>(walk.contextBase) + 256]);
        } else if ((done & 7) < 7) {
            prefetch(&entries[2 * partialByte]);
        }
    }

    // The two hashes after the byte with leading 1 `byte` (256..511), from
    // those after the byte before it (hashes() after the last completed
    // byte). prefetchPositions() starts loading the position
    // entries that the end of that byte reads and writes;
    // prefetchCandidates(), once they have arrived, the buffer bytes that a
    // new match's candidates compare and predict.
    struct Hashes {
        uint32_t longHash;
        uint32_t shortHash;
    };
    Hashes hashes() const { return {longHash_, shortHash_}; }
    ZUBRIX_INLINE Hashes hashesAfter(Hashes before, uint32_t byte) const {
        uint32_t mask = static_cast<uint32_t>(hashMask_);
        return {(before.longHash * 24 + byte) & mask, (before.shortHash * 160 + byte) & mask};
    }
    ZUBRIX_INLINE void prefetchPositions(Hashes hashes) const {
        prefetch(&positions_[hashes.longHash]);
        prefetch(&positions_[hashes.shortHash]);
    }
    ZUBRIX_INLINE void prefetchCandidates(Hashes hashes) const {
        prefetch(&buffer_[(positions_[hashes.longHash] - 1) & bufferMask_]);
        prefetch(&buffer_[(positions_[hashes.shortHash] - 1) & bufferMask_]);
    }

    // At a byte boundary, for a coder that knows the next byte to code:
    // starts loading the position entries that its end reads and writes.
    ZUBRIX_INLINE void prefetchAhead(uint32_t byte) const {
        prefetchPositions(hashesAfter(hashes(), 256 | byte));
    }

    // See ZeroedArray::populate(): slice `part` of `parts` of the position
    // table, which the input touches at random. The history fills in order,
    // and no further than the input reaches: its pages are best touched as
    // they fill.
    void populate(int part, int parts) { positions_.populate(part, parts); }

    int matchLength() const { return matchLen_; }
    ProbMap& map() { return map_; }
    int matchPointer() const { return matchPtr_; }

private:
    // Steps through whole bytes with the state of a bit in its own locals.
    friend class MatchStage;

    void completeByte();
    void verify();

    int32_t bufferMask_ = 0;
    int32_t hashMask_ = 0;
    ZeroedArray<uint8_t> buffer_;
    ZeroedArray<int32_t> positions_;
    int32_t writePos_ = 0;
    int32_t matchPtr_ = 0;
    int32_t matchLen_ = 0;
    uint32_t longHash_ = 0;
    uint32_t shortHash_ = 0;
    int32_t partialByte_ = 1;
    int32_t bitCount_ = 0;
    // Fixed from one byte boundary to the next: the predicted byte + 256, and
    // the match context for expected bit 0 (row * 256 + last byte).
    int32_t predicted_ = 0;
    int32_t contextBase_ = 0;
    ProbMap map_;
};

}  // namespace zubrix::detail
