// A failed Result made by the program itself, for what it checks and reads
// on its own before or beside the library (descriptors, polls, writes).
#pragma once

#include "zubrix/zubrix.h"

namespace zubrix {

inline Result runFailure(Status status, Side side = Side::none, int systemError = 0) {
    Result result;
    result.status = status;
    result.side = side;
    result.systemError = systemError;
    return result;
}

}  // namespace zubrix
