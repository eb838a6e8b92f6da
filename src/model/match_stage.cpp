#include "model/match_stage.h"

namespace zubrix::detail {

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MatchStage::inputsFor(const uint8_t* bytes, std::size_t count, int following,
                                               MatchInputs* out) {
    // The position entries that the end of a byte reads and writes are
    // requested kAhead bytes before: the table is larger than the fast
    // caches at every digit, and one byte ahead is too little where it lives
    // in main memory. `ahead` holds the hashes after the last byte
    // requested, `atEnd` those after the byte being stepped through.
    MatchPredictor::Hashes atEnd = match_.hashes();
    MatchPredictor::Hashes ahead = atEnd;
    std::size_t requested = 0;
    auto request = [&](uint32_t byte) {
        ahead = match_.hashesAfter(ahead, 256 | byte);
        match_.prefetchPositions(ahead);
        ++requested;
    };
    while (requested < kAhead && requested < count) request(bytes[requested]);
    for (std::size_t i = 0; i < count; ++i) {
        if (requested < count)
            request(bytes[requested]);
        else if (requested == count && following >= 0)
            request(static_cast<uint32_t>(following));
        atEnd = match_.hashesAfter(atEnd, 256u | bytes[i]);
        for (int k = 7; k >= 0; --k) {
            int bit = (bytes[i] >> k) & 1;
            match_.map().update(bit, 1023);
            out->input = static_cast<int16_t>(match_.step(bit));
            out->length = static_cast<uint8_t>(match_.matchLength());
            match_.prefetchMap();
            // One bit before the end of the byte, the buffer bytes of the
            // candidates it will look up (a lookup happens only without a
            // match).
            if (k == 1 && match_.matchLength() == 0) match_.prefetchCandidates(atEnd);
            ++out;
        }
    }
}

}  // namespace zubrix::detail
