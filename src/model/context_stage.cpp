#include "model/context_stage.h"

namespace zubrix::detail {

ContextStage::ContextStage() {
    // As in BitPredictor: the state pointers start in the order-1 table.
    order1_.allocate(65536);
    walk_.order1State = order1_.data();
    for (uint8_t*& slot : walk_.slot) slot = order1_.data();
}

bool ContextStage::create(uint32_t modelSize, int64_t inputBytes) {
    if (order1_.data() == nullptr) return false;
    return slots_.create(2 * modelSize, inputBytes);
}

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void ContextStage::inputsFor(const uint8_t* bytes, std::size_t count, int following,
                                               ContextStates* out) {
    Walk walk = walk_;
    uint8_t* order1 = order1_.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count)
            prefetchAhead(walk, slots_, bytes[i], bytes[i + 1]);
        else if (following >= 0)
            prefetchAhead(walk, slots_, bytes[i], static_cast<uint32_t>(following));
        for (int k = 7; k >= 0; --k) update(walk, (bytes[i] >> k) & 1, slots_, order1, *out++);
    }
    walk_ = walk;
}

}  // namespace zubrix::detail
