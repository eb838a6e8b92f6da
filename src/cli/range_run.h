// Restoring a range: `zubrix -d --offset=N --length=N FILE`, the bytes
// [N, N + length) of the archive's data, to -o FILE or to standard output.
// A segmented archive is read through zubrix::Reader, which decodes only the
// segments the range covers; one of the single form (which cannot be
// entered in the middle) is decoded from its start, its bytes before the
// range discarded, and the run stops once the range is written. The input
// must be able to seek: a pipe is refused. A range past the end gives what
// there is, none at all beyond it, as pread does. -o FILE is written under
// a temporary name in its folder and renamed over it once complete.
#pragma once

#include <cstdint>
#include <string>

#include "zubrix/zubrix.h"

namespace zubrix {

struct Range {
    uint64_t offset = 0;
    uint64_t length = UINT64_MAX;  // to the end
};

// `output` empty: standard output. Returns the run's Result; bytesOut is the
// bytes written. notSeekable with Side::input for a pipe.
Result restoreRange(const std::string& input, const Range& range, const std::string& output, const Options& options,
                    const Progress& progress);

}  // namespace zubrix
