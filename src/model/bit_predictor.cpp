#include "model/bit_predictor.h"

namespace zubrix::detail {

BitPredictor::BitPredictor() {
    // The order-1 table exists from the start, so that the state pointers have
    // somewhere to point before the components are created.
    order1_.allocate(65536);
    order1State_ = order1_.data();
    for (uint8_t*& slot : slot_) slot = order1_.data();
}

bool BitPredictor::create(uint32_t modelSize, int64_t inputBytes) {
    if (order1_.data() == nullptr) return false;
    if (!slots_.create(2 * modelSize, inputBytes)) return false;
    for (ProbMap& map : maps_)
        if (!map.create(256)) return false;
    if (!refine1_.create(256) || !refine2_.create(16384)) return false;
    if (!mixer_.create(80)) return false;
    if (!match_.create(modelSize, inputBytes)) return false;
    return true;
}

}  // namespace zubrix::detail
