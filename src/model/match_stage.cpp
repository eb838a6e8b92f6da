#include "model/match_stage.h"

namespace zubrix::detail {

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MatchStage::inputsFor(const uint8_t* bytes, std::size_t count, int following,
                                               MatchInputs* out) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count || following >= 0) match_.prefetchAhead(bytes[i]);
        for (int k = 7; k >= 0; --k) {
            int bit = (bytes[i] >> k) & 1;
            match_.map().update(bit, 1023);
            out->input = static_cast<int16_t>(match_.step(bit));
            out->length = static_cast<uint8_t>(match_.matchLength());
            match_.prefetchNext<false>();
            ++out;
        }
    }
}

}  // namespace zubrix::detail
