// Feeds arbitrary bytes to the decompressor as an archive and requires that
// every case ends, within bounds, in either a restored file or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/archive.h"

namespace {

// Past the end of its data the decoder goes on to the end of the block, up to
// 65,536 bytes, and a block of a full 524,288 items runs through the same code
// as a short one; so larger claimed sizes would only make single cases slow.
constexpr int32_t kMaxClaimedSize = 4096 + 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> archive(data, data + size);
    // Keep the model small so that each case is fast: a memory digit is
    // folded onto 0 or 1, anything else is left for the header check. The
    // digit only sizes the tables and their masks, which take the same paths
    // at every size; still, an archive whose length is a multiple of 32 keeps
    // its digit, so that the large tables are read too (a case at digit 9
    // costs a hundred times one at digit 0).
    if (archive.size() > 3 && archive[3] >= '0' && archive[3] <= '9' && archive.size() % 32 != 0)
        archive[3] = '0' + (archive[3] & 1);

    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::ArchiveHeader header;
    if (zubrix::detail::readArchiveHeader(in, header).status != zubrix::detail::RunStatus::ok) return 0;
    if (header.size > kMaxClaimedSize) header.size = kMaxClaimedSize;

    std::vector<uint8_t> restored;
    zubrix::detail::ByteWriter out(restored);
    zubrix::detail::RunResult result = zubrix::detail::decompressStream(in, out, header);
    switch (result.status) {
        case zubrix::detail::RunStatus::ok:
            // A run that succeeds restores exactly the claimed size and
            // reads its blocks exactly, never past the end of the input.
            if (restored.size() != static_cast<std::size_t>(header.size)) std::abort();
            if (in.pastEnd() || in.position() > static_cast<int64_t>(archive.size())) std::abort();
            break;
        case zubrix::detail::RunStatus::archiveError:
            if (restored.size() > static_cast<std::size_t>(header.size)) std::abort();
            break;
        default:
            // Memory streams cannot fail, and the model fits the fuzzer's
            // allocation limit (fuzz/decompress_fuzzer.options).
            std::abort();
    }
    return 0;
}
