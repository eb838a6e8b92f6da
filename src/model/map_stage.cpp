#include "model/map_stage.h"

namespace zubrix::detail {

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MapStage::inputsFor(const uint8_t* bytes, std::size_t count, const ContextStates* states,
                                             const MatchInputs* match, MixerInputs* out) {
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 7; k >= 0; --k) update((bytes[i] >> k) & 1, *states++, *match++, *out++);
}

}  // namespace zubrix::detail
