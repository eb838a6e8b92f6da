#include "model/context_stage.h"

namespace zubrix::detail {

ContextStage::ContextStage() {
    // As in BitPredictor: the state pointers start in the order-1 table.
    order1_.allocate(65536);
    walk_.start(order1_.data());
}

bool ContextStage::create(uint32_t modelSize, int64_t inputBytes) {
    if (order1_.data() == nullptr) return false;
    return slots_.create(2 * modelSize, inputBytes);
}

// The stage's whole loop, compiled for each instruction set.
ZUBRIX_MULTIVERSION void ContextStage::inputsFor(const uint8_t* bytes, std::size_t count, int following,
                                               ContextStates* out) {
    Walk walk = walk_;
    Contexts contexts = contexts_;
    uint8_t* order1 = order1_.data();
    // The lookups of each byte are planned, and their slot groups requested,
    // while the walk goes through the byte before it.
    Lookups plans[2];
    if (count > 0) plan(contexts, bytes[0], slots_, plans[0]);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count) {
            plan(contexts, bytes[i + 1], slots_, plans[(i + 1) & 1]);
        } else if (following >= 0) {
            // Only the requests for the next call's first byte.
            Contexts after = contexts;
            plan(after, static_cast<uint32_t>(following), slots_, plans[(i + 1) & 1]);
        }
        const Lookups& lookups = plans[i & 1];
        uint32_t byte = bytes[i];
        update<1>(walk, byte, lookups, slots_, order1, out[0]);
        update<2>(walk, byte, lookups, slots_, order1, out[1]);
        update<3>(walk, byte, lookups, slots_, order1, out[2]);
        update<4>(walk, byte, lookups, slots_, order1, out[3]);
        update<5>(walk, byte, lookups, slots_, order1, out[4]);
        update<6>(walk, byte, lookups, slots_, order1, out[5]);
        update<7>(walk, byte, lookups, slots_, order1, out[6]);
        update<8>(walk, byte, lookups, slots_, order1, out[7]);
        out += 8;
    }
    contexts_ = contexts;
    walk_ = walk;
}

}  // namespace zubrix::detail
