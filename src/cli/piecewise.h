// Decompression from one descriptor to another in pieces, through the
// library's Decompressor: input is taken as it arrives, and while none
// arrives the segments restored meanwhile are written out, so a reader of
// the output gets each segment as soon as it and all before it have been
// verified, whatever the writer of the input does next.
#pragma once

#include "zubrix/zubrix.h"

namespace zubrix {

// Reads `input` to its end and writes the data of the archives it holds to
// `output`; the Result is the Decompressor's, with the descriptors' errno
// for a failed read or write.
Result decompressPiecewise(int input, int output, const Options& options, const Progress& progress);

}  // namespace zubrix
