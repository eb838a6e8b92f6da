/*
 * Inverts logistic() by sweeping x upward, so each probability keeps the first x that reaches it.
 */
#include "toolkit/logistic.h"

namespace zubrix::detail {

LogitTable::LogitTable() : table_{} {
    int j = 0;
    for (int x = -2047; x <= 2047; ++x) {
        int v = logistic(x);
        for (int p = j; p <= v; ++p) table_[p] = static_cast<int16_t>(x);
        j = v + 1;
    }
    // logistic(2047) is 4094, so the loop never reaches this entry.
    table_[4095] = 2047;
}

const LogitTable logitTable;

}  // namespace zubrix::detail
