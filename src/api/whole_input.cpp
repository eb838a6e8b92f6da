/*
 * Collects an input of unknown length in memory, stopping early when it exceeds the single form's
 * limit.
 */
#include "api/whole_input.h"

#include <algorithm>

#include "api/result_conversion.h"

namespace zubrix::detail {

Result readWhole(ByteReader& in, GrowingBuffer& data) {
    constexpr std::size_t kChunk = std::size_t{64} << 20;
    // One byte past the limit: an input of exactly 0x7FFFFFFE bytes passes.
    const std::size_t tooBig = static_cast<std::size_t>(kMaxInputSize) + 1;
    while (true) {
        std::size_t wanted = std::min(kChunk, tooBig - data.size());
        if (!data.makeRoom(wanted, kChunk)) return failure(Status::outOfMemory);
        std::size_t got = in.read(data.end(), wanted);
        data.added(got);
        if (data.size() == tooBig) return failure(Status::inputTooBig);
        // A short read means the end or a failure; in.failed() tells them apart below.
        if (got < wanted) break;
    }
    if (in.failed()) return failure(Status::readFailed, Side::input, in.error());
    return Result{};
}

}  // namespace zubrix::detail
