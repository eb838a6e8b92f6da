/*
 * Sizes the table in bytes, a power of two because lookups mask offsets with size_ - 16.
 */
#include "model/slot_table.h"

namespace zubrix::detail {

bool SlotTable::create(uint32_t bytes, int64_t inputBytes) {
    if (!memory_.allocate(bytes, 64, hugePagesPay(bytes, inputBytes))) return false;
    slots_ = memory_.data();
    size_ = bytes;
    return true;
}

}  // namespace zubrix::detail
