#include "toolkit/logistic.h"

namespace zubrix {

// Knot k is the probability at d = (k - 16) * 128: 4096 / (1 + e^(-d/256)),
// truncated, except that the middle knot is 2047.
const int32_t logisticKnots[33] = {
    1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
    310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
    3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094,
};

LogitTable::LogitTable() : table_{} {
    int j = 0;
    for (int x = -2047; x <= 2047; ++x) {
        int v = logistic(x);
        for (int p = j; p <= v; ++p) table_[p] = static_cast<int16_t>(x);
        j = v + 1;
    }
    table_[4095] = 2047;
}

const LogitTable logitTable;

}  // namespace zubrix
