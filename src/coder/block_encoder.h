// BlockEncoder: the compressing side of the uABS block coder.
//
// Read me first: uABS decodes in the reverse of the order it encodes, so
// encodeBit() only stores each bit with the probability the model gave it
// (an item), and flush() codes a block of up to 524,288 items from the last
// to the first, writing code bytes backwards from the end of an output area
// so that the block goes out in one write, header first:
//   full block:   3-byte header, the final state x (24-bit big-endian)
//   other blocks: 6-byte header, x | 0x800000, then the item count
// Every block is coded from the state 4096, which the decoder checks.
//
// The encoder owns the run's BitPredictor; encodeBit() reads pr() before the
// bit and lets the model learn the bit after storing it. encodeBytes() also
// tells the model each next byte ahead, so that its tables load early.
// create() allocates the item buffer and the output area and returns false
// when memory cannot be had.
#pragma once

#include <cstdint>

#include "coder/byte_stream.h"
#include "model/bit_predictor.h"
#include "model/mixer_stage.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

class BlockEncoder {
public:
    static constexpr int kBlockItems = 524288;

    explicit BlockEncoder(ByteWriter& out);
    bool create();

    BitPredictor& predictor() { return predictor_; }

    ZUBRIX_INLINE void encodeBit(int bit) {
        if (ZUBRIX_UNLIKELY(n_ == kBlockItems)) flush();
        store(bit, predictor_.pr());
        predictor_.update(bit);
    }

    // Stores one item, the bit with the probability pr (0..4095) that a model
    // gave for it, without asking or training the run's predictor.
    void encodeItem(int bit, int pr) {
        if (n_ == kBlockItems) flush();
        store(bit, pr);
    }

    // Every bit of `count` bytes, most significant bit of each byte first.
    void encodeBytes(const uint8_t* bytes, std::size_t count);

    // The same for a model run in stages: `mixed` holds the record that a
    // MixerStage made for each of the bits, and `refine` gives the
    // probabilities. The encoder's own predictor takes no part.
    void encodeBytes(const uint8_t* bytes, std::size_t count, const int16_t* mixed, RefineStage& refine);

    // Codes the held items (possibly none) as one block and writes it.
    void flush();

    // The coding step for one item (bit | p' << 1): exactly
    //   bit 1: floor(4096 x / p'),   bit 0: floor((4096 (x + 1) - 1) / (4096 - p')),
    // computed as the high half of (x + 1 - bit) * reciprocal[item] - 1.
    ZUBRIX_INLINE uint32_t codingStep(uint32_t x, uint32_t item) const { return stepWith(tables_.reciprocal, x, item); }

private:
    // Stores the bit with the walk's probability and lets the model learn
    // it. The item count goes in a register (`n`) for the same reason as the
    // walk does.
    template <int done>
    ZUBRIX_INLINE void encodeStep(BitPredictor::Walk& walk, uint32_t byte, int32_t& n) {
        int bit = static_cast<int>(byte >> (8 - done)) & 1;
        if (ZUBRIX_UNLIKELY(n == kBlockItems)) {
            n_ = n;
            flush();
            n = n_;
        }
        int adjusted = walk.pr < 2048 ? walk.pr + 1 : walk.pr;
        items_[static_cast<std::size_t>(n++)] = static_cast<uint16_t>(bit | (adjusted << 1));
        predictor_.step<done, false>(walk, bit);
    }

    ZUBRIX_INLINE void store(int bit, int pr) {
        int adjusted = pr < 2048 ? pr + 1 : pr;
        items_[n_++] = static_cast<uint16_t>(bit | (adjusted << 1));
    }

    // A block needs at most 2 code bytes per item; the header goes in front.
    static constexpr std::size_t kAreaSize = 2 * static_cast<std::size_t>(kBlockItems) + 6;

    BitPredictor predictor_;
    ByteWriter& out_;
    int32_t n_ = 0;
    ZeroedArray<uint16_t> items_;
    ZeroedArray<uint8_t> area_;

    struct StepTables {
        StepTables();
        uint64_t reciprocal[8192];
        // The largest state whose coding step for the item stays below 2^20:
        // above it the encoder first moves a byte out.
        uint32_t renormBound[8192];
    };
    // The same for every encoder: made once, at the first encoder's
    // construction, and only read after that.
    static const StepTables& stepTables();
    static ZUBRIX_INLINE uint32_t stepWith(const uint64_t* reciprocal, uint32_t x, uint32_t item) {
        uint64_t a = x + 1 - (item & 1);
        return static_cast<uint32_t>((a * reciprocal[item] - 1) >> 32);
    }
    const StepTables& tables_ = stepTables();
};

}  // namespace zubrix::detail
