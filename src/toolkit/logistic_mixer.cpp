#include "toolkit/logistic_mixer.h"

namespace zubrix {

bool LogisticMixer::create(int sets) {
    if (!weights_.allocate(static_cast<std::size_t>(sets) * kMaxInputs)) return false;
    selected_ = 0;
    count_ = 0;
    pr_ = 2048;
    for (int& x : inputs_) x = 0;
    return true;
}

}  // namespace zubrix
