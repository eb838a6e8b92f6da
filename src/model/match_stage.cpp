#include "model/match_stage.h"

namespace zubrix::detail {

// One bit of `byte`, the `done`-th (1..8, most significant first): step() of
// MatchPredictor with its map's training, the bit's place in the byte fixed
// when compiled (MatchPredictor::stepWalk(), which BitPredictor runs too).
template <int done>
ZUBRIX_INLINE void MatchStage::stepBit(MatchPredictor& match, Walk& walk, uint32_t byte, uint32_t* entries,
                                       MatchInputs& out) {
    int bit = static_cast<int>(byte >> (8 - done)) & 1;
    ProbMap::train(walk.selected, bit, 1023);
    uint32_t partial = (256 | byte) >> (8 - done);
    walk.selected = &entries[match.stepWalk<false>(done, walk.match, partial)];
    out.input = static_cast<int16_t>(logit(static_cast<int>(*walk.selected >> 20)));
    out.length = static_cast<uint8_t>(walk.match.matchLength);
    MatchPredictor::prefetchMapWalk(done, walk.match, entries, partial);
}

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MatchStage::inputsFor(const uint8_t* bytes, std::size_t count, int following,
                                               MatchInputs* out) {
    // The position entries that the end of a byte reads and writes are
    // requested kAhead bytes before: the table is larger than the fast
    // caches at every digit, and one byte ahead is too little where it lives
    // in main memory. `ahead` holds the hashes after the last byte
    // requested, `atEnd` those after the byte being stepped through.
    MatchPredictor& match = match_;
    MatchPredictor::Hashes atEnd = match.hashes();
    MatchPredictor::Hashes ahead = atEnd;
    std::size_t requested = 0;
    auto request = [&](uint32_t byte) {
        ahead = match.hashesAfter(ahead, 256 | byte);
        match.prefetchPositions(ahead);
        ++requested;
    };
    while (requested < kAhead && requested < count) request(bytes[requested]);

    // The state that a bit moves lives in locals between byte boundaries:
    // every bit stores a map entry, which the compiler must assume may
    // overwrite the predictor's members, and would read them all again.
    uint32_t* entries = match.map_.entries();
    Walk walk{match.map_.selectedEntry(), match.walk()};
    for (std::size_t i = 0; i < count; ++i) {
        if (requested < count)
            request(bytes[requested]);
        else if (requested == count && following >= 0)
            request(static_cast<uint32_t>(following));
        atEnd = match.hashesAfter(atEnd, 256u | bytes[i]);
        uint32_t byte = bytes[i];
        stepBit<1>(match, walk, byte, entries, out[0]);
        stepBit<2>(match, walk, byte, entries, out[1]);
        stepBit<3>(match, walk, byte, entries, out[2]);
        stepBit<4>(match, walk, byte, entries, out[3]);
        stepBit<5>(match, walk, byte, entries, out[4]);
        stepBit<6>(match, walk, byte, entries, out[5]);
        stepBit<7>(match, walk, byte, entries, out[6]);
        // One bit before the end of the byte, the buffer bytes of the
        // candidates it will look up (a lookup happens only without a
        // match).
        if (walk.match.matchLength == 0) match.prefetchCandidates(atEnd);
        stepBit<8>(match, walk, byte, entries, out[7]);
        out += 8;
    }
    match.map_.predict(static_cast<int>(walk.selected - entries));
}

}  // namespace zubrix::detail
