// Feeds arbitrary bytes to the reader of the segmented form and requires that
// every case ends, within bounds, in a restored file or an error, and that a
// failed run has written nothing but whole segments that passed their checks.
//
// The first byte chooses how the rest is read. Bit 0 clear: as it is. Bit 0
// set: with the check values of the header, of every frame and of the
// trailer made right, so that the fuzzer gets past them to the lengths, the
// segments and the checksums behind them. Bit 1 chooses one worker or three.
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "archive/segmented.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Segments larger than this would only make single cases slow, and their
// buffers would pass the fuzzer's allocation limit.
constexpr uint64_t kMaxFuzzedSegment = 4096;

uint64_t getBig(const Bytes& b, std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
    return v;
}

void putBig(Bytes& b, std::size_t at, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

uint32_t checkValue(const Bytes& b, std::size_t at, std::size_t size, uint64_t seed) {
    return static_cast<uint32_t>(XXH3_64bits_withSeed(b.data() + at, size, seed));
}

// Walks the frames as the reader does and collects the sizes that whole
// segments add up to; with `repair`, sets every check value on the way.
std::set<uint64_t> walkFrames(Bytes& archive, bool repair) {
    std::set<uint64_t> wholeSegments = {0};
    if (repair) putBig(archive, 13, checkValue(archive, 0, 13, 0), 4);
    uint64_t count = 0, previous = 0, total = 0;
    for (std::size_t at = 17; at + 8 <= archive.size();) {
        uint64_t length = getBig(archive, at, 8);
        if (length == 0) {
            if (repair && at + 32 <= archive.size())
                putBig(archive, at + 24, XXH3_64bits(archive.data(), at + 24), 8);
            break;
        }
        if (at + 28 > archive.size()) break;
        if (repair) putBig(archive, at + 24, checkValue(archive, at, 24, count + previous), 4);
        previous = getBig(archive, at + 16, 8);
        ++count;
        total += length;
        wholeSegments.insert(total);
        uint64_t coded = getBig(archive, at + 8, 8);
        if (coded > archive.size()) break;
        at += 28 + static_cast<std::size_t>(coded);
    }
    return wholeSegments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 + 17) return 0;
    const bool repair = (data[0] & 1) != 0;
    const int threads = (data[0] & 2) != 0 ? 3 : 1;
    Bytes archive(data + 1, data + size);
    if (archive[0] != 'k' || archive[1] != 'Z' || archive[2] != 's') return 0;
    uint64_t segmentSize = getBig(archive, 5, 8);
    if (repair) {
        // A small model and a small segment, so that each case is fast.
        if (archive[4] >= '0' && archive[4] <= '9') archive[4] = static_cast<uint8_t>('0' + (archive[4] & 1));
        if (segmentSize > kMaxFuzzedSegment) putBig(archive, 5, 1 + segmentSize % kMaxFuzzedSegment, 8);
    } else if (archive[4] > '1' || segmentSize > kMaxFuzzedSegment) {
        return 0;
    }
    std::set<uint64_t> wholeSegments = walkFrames(archive, repair);

    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::AnyArchiveHeader header;
    if (zubrix::detail::readAnyArchiveHeader(in, header).status != zubrix::detail::RunStatus::ok) return 0;
    Bytes restored;
    auto out = std::make_unique<zubrix::detail::ByteWriter>(restored);
    zubrix::detail::RunResult result = zubrix::detail::decompressSegmented(in, *out, header.segmented, {threads, 0});
    out->flush();
    // Whatever the outcome, only whole segments were written.
    if (wholeSegments.count(restored.size()) == 0) std::abort();
    switch (result.status) {
        case zubrix::detail::RunStatus::ok:
            // A sound archive is read to the end of its trailer and no further.
            if (in.position() > static_cast<int64_t>(archive.size()) || in.pastEnd()) std::abort();
            if (restored.size() != *wholeSegments.rbegin()) std::abort();
            break;
        case zubrix::detail::RunStatus::archiveError:
        case zubrix::detail::RunStatus::damagedArchive:
        case zubrix::detail::RunStatus::checksumMismatch:
        case zubrix::detail::RunStatus::unexpectedEnd:
            break;
        default:
            // Memory streams cannot fail, and digits 0 and 1 need little memory.
            std::abort();
    }
    return 0;
}
