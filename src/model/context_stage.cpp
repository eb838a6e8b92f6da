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
    Contexts contexts = contexts_;
    uint8_t* order1 = order1_.data();
    Lookups plans[kPlans];
    std::size_t planned = 0;
    for (; planned < kAhead && planned < count; ++planned) plan(contexts, bytes[planned], slots_, plans[planned % kPlans]);
    for (std::size_t i = 0; i < count; ++i) {
        if (planned < count) {
            plan(contexts, bytes[planned], slots_, plans[planned % kPlans]);
            ++planned;
        } else if (planned == count && following >= 0) {
            // Only the requests for the next call's first byte.
            Contexts after = contexts;
            plan(after, static_cast<uint32_t>(following), slots_, plans[planned % kPlans]);
            ++planned;
        }
        const Lookups& lookups = plans[i % kPlans];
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
