#include "model/map_stage.h"

namespace zubrix::detail {

bool MapStage::create() {
    if (!table_.allocate(6 * 256)) return false;
    for (int i = 0; i < 6 * 256; ++i) table_[i] = 0x80000000u;
    walk_ = Walk{};
    walk_.selected = MapLanes{0, 256, 512, 768, 1024, 1280, 1280, 1280};  // state 0 of each map
    walk_.values = MapLanes{} + 0x80000000u;
    return true;
}

ZUBRIX_INLINE void MapStage::update(Walk& walk, uint32_t* table, int bit, const ContextStates& states,
                                    const MatchInputs& match, MixerInputs& next) {
    // The six maps train together, in lanes (the last two lanes repeat the
    // sixth and are not stored back).
    MapLanes trained = walk.values;
    trainLanes(trained, bit, MapLanes{} + 1023);

    // The entries of the next bit are loaded before the trained ones are
    // stored, and a map that chose the same entry again takes the trained
    // value from the register: the next bit's training then never waits
    // for a store to reach a load.
    const uint8_t* state = states.state;
    MapLanes selected = {state[0], 256u + state[1], 512u + state[2], 768u + state[3],
                         1024u + state[4], 1280u + state[5], 1280u + state[5], 1280u + state[5]};
    MapLanes loaded = {table[selected[0]], table[selected[1]], table[selected[2]], table[selected[3]],
                       table[selected[4]], table[selected[5]], table[selected[5]], table[selected[5]]};
    for (int k = 0; k < 6; ++k) table[walk.selected[k]] = trained[k];
    walk.values = selected == walk.selected ? trained : loaded;
    walk.selected = selected;

    walk.c0 = 2 * walk.c0 + static_cast<uint32_t>(bit);
    if (walk.c0 >= 256) {
        walk.c1 = walk.c0 - 256;
        walk.c0 = 1;
    }

    next.input[0] = match.input;
    for (int k = 0; k < 6; ++k) next.input[k + 1] = static_cast<int16_t>(logit(static_cast<int>(walk.values[k] >> 20)));

    // Weight set, as BitPredictor chooses it: the match length, or how
    // many of the order-2, 3, 4 and 6 states are not new (counted in a
    // loop: g++ 12.2 vectorises the plain sum of the four comparisons
    // into the sum of their masks, -1 for each 1; the stage test catches
    // that), then the top bits of the last byte.
    int base;
    if (match.length > 0) {
        base = predictor_detail::kLengthBases.base[match.length];
    } else {
        base = 0;
        for (int k = 1; k < 5; ++k) base += state[k] != 0;
    }
    next.set = static_cast<uint8_t>(base + 10 * static_cast<int>(walk.c1 >> 5));
}

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void MapStage::inputsFor(const uint8_t* bytes, std::size_t count, const ContextStates* states,
                                             const MatchInputs* match, MixerInputs* out) {
    Walk walk = walk_;
    uint32_t* table = table_.data();
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 7; k >= 0; --k) update(walk, table, (bytes[i] >> k) & 1, *states++, *match++, *out++);
    walk_ = walk;
}

}  // namespace zubrix::detail
