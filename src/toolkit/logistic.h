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

namespace zubrix {

extern const int32_t logisticKnots[33];

ZUBRIX_INLINE int logistic(int d) {
    if (d > 2047) return 4095;
    if (d < -2047) return 0;
    int w = d & 127;
    int k = (d >> 7) + 16;
    return (logisticKnots[k] * (128 - w) + logisticKnots[k + 1] * w + 64) >> 7;
}

// The process-wide inverse table, built from logistic() by the constructor of
// its one global instance before main() runs.
class LogitTable {
public:
    LogitTable();
    int operator()(int p) const { return table_[p]; }

private:
    int16_t table_[4096];
};

extern const LogitTable logitTable;

ZUBRIX_INLINE int logit(int p) { return logitTable(p); }

}  // namespace zubrix
