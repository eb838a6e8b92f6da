// The single form needs its input's length before it writes the header: an
// input that cannot seek (a pipe) is read whole into memory first.
#pragma once

#include "coder/byte_stream.h"
#include "toolkit/growing_buffer.h"
#include "zubrix/zubrix.h"

namespace zubrix::detail {

// Reads `in` to its end into `data`, in chunks of 64 MiB straight into the
// buffer's room, so that the memory held is the input and one chunk at
// most. inputTooBig as soon as the byte after the largest input the form
// takes has come; readFailed (with the system's error) or outOfMemory.
Result readWhole(ByteReader& in, GrowingBuffer& data);

}  // namespace zubrix::detail
