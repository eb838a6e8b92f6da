#include "model/slot_table.h"

namespace zubrix {

bool SlotTable::create(uint32_t bytes) {
    if (!memory_.allocate(bytes, 64)) return false;
    slots_ = memory_.data();
    size_ = bytes;
    return true;
}

}  // namespace zubrix
