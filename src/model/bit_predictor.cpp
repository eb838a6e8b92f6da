#include "model/bit_predictor.h"

namespace zubrix::detail {

BitPredictor::BitPredictor() {
    // The order-1 table exists from the start, so that the state pointers have
    // somewhere to point before the components are created.
    order1_.allocate(65536);
    walk_.order1 = order1_.data();
    walk_.context.start(order1_.data());
}

bool BitPredictor::create(uint32_t modelSize, int64_t inputBytes) {
    if (order1_.data() == nullptr) return false;
    if (!slots_.create(2 * modelSize, inputBytes)) return false;
    if (!maps_.create(6 * 256)) return false;
    if (!refine1_.create(256) || !refine2_.create(16384)) return false;
    if (!weights_.allocate(80)) return false;
    if (!match_.create(modelSize, inputBytes)) return false;
    // Every map's first training is of its entry 0, before any prediction.
    Walk& w = walk_;
    w.maps = maps_.entries();
    w.matchMap = match_.map().entries();
    w.refine1 = refine1_.entries();
    w.refine2 = refine2_.entries();
    w.weights = weights_.data();
    for (int k = 0; k < 6; ++k) w.selected[k] = &w.maps[256 * k];
    w.selected[6] = w.matchMap;
    w.selected[7] = w.refine1;
    w.selected[8] = w.refine2;
    w.set = w.weights;
    w.match = match_.walk();
    return true;
}

int BitPredictor::update(int bit) {
    switch (bitCount()) {
    case 0: return step<1, true>(walk_, bit);
    case 1: return step<2, true>(walk_, bit);
    case 2: return step<3, true>(walk_, bit);
    case 3: return step<4, true>(walk_, bit);
    case 4: return step<5, true>(walk_, bit);
    case 5: return step<6, true>(walk_, bit);
    case 6: return step<7, true>(walk_, bit);
    default: return step<8, true>(walk_, bit);
    }
}

}  // namespace zubrix::detail
