// The logistic domain: conversions between 12-bit probabilities (0..4095, in
// units of 1/4096) and logit values (-2047..2047), both in pure integer
// arithmetic so that compressor and decompressor agree bit for bit.
//
//   logistic(d): any int -> probability, by interpolating 33 knots spaced 128
//                apart; 0 below -2047, 4095 above 2047.
//   logit(p):    probability 0..4095 -> the least d with logistic(d) >= p
//                (logit(4095) = 2047). p outside 0..4095 is not checked.
#pragma once

#include <cstdint>

#include "toolkit/platform.h"

namespace zubrix::detail {

// Knot k is the probability at d = (k - 16) * 128: 4096 / (1 + e^(-d/256)),
// truncated, except that the middle knot is 2047.
inline constexpr int32_t logisticKnots[33] = {
    1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
    310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
    3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094,
};

// Linear interpolation between the two knots around d: two multiplications
// on a table that stays in the fastest cache.
constexpr int logistic(int d) {
    if (d > 2047) return 4095;
    if (d < -2047) return 0;
    int w = d & 127;
    int k = (d >> 7) + 16;
    return (logisticKnots[k] * (128 - w) + logisticKnots[k + 1] * w + 64) >> 7;
}

// logistic(d) for d in -2047..2047 (outside it is 0 or 4095): one load in
// place of the interpolation's two and its multiplications, on the path from
// one mix to the next.
struct LogisticTable {
    int16_t pr[4096];  // logistic(d) at pr[d + 2048]
};

constexpr LogisticTable makeLogisticTable() {
    LogisticTable table{};
    for (int d = -2048; d <= 2047; ++d) table.pr[d + 2048] = static_cast<int16_t>(logistic(d));
    return table;
}

inline constexpr LogisticTable logisticTable = makeLogisticTable();

// The mixer's output: logistic() of a dot product (modulo 2^32) >> 16. The
// saturated ends stay branches, as in logistic(): they are well predicted,
// and a clamp lengthens the path from one mix to the next (measured 2-6%
// slower in the decoder). The index is unsigned: it needs no sign extension.
ZUBRIX_INLINE int logisticOfDot(uint32_t dot) {
    int d = static_cast<int32_t>(dot) >> 16;
    if (d > 2047) return 4095;
    if (d < -2047) return 0;
    return logisticTable.pr[static_cast<uint32_t>(d + 2048)];
}

// The inverse table, built from logistic() when compiled (so that other
// tables can be built from it when compiled too).
class LogitTable {
public:
    constexpr LogitTable() : table_{} {
        int j = 0;
        for (int x = -2047; x <= 2047; ++x) {
            int v = logistic(x);
            for (int p = j; p <= v; ++p) table_[p] = static_cast<int16_t>(x);
            j = v + 1;
        }
        table_[4095] = 2047;
    }
    // Indexed unsigned, which needs no sign extension.
    constexpr int operator()(int p) const { return table_[static_cast<uint32_t>(p)]; }

private:
    int16_t table_[4096];
};

inline constexpr LogitTable logitTable;

ZUBRIX_INLINE int logit(int p) { return logitTable(p); }

}  // namespace zubrix::detail
