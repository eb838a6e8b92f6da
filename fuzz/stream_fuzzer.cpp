// Feeds arbitrary bytes to the incremental decompressor in pieces of random
// sizes, with output room of random sizes, and requires that it ends as the
// memory form ends on the same bytes: on success with the same data, having
// consumed exactly the archive and none of what follows; on failure with
// the same code and the same bytes handed out, whatever the pieces were.
//
// The first byte seeds the piece sizes and chooses one worker or three
// (bit 0); the rest is the archive. Memory digits are folded onto 0 and 1,
// and claimed sizes kept small, so that each case is fast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zubrix/zubrix.h"
#include "zubrix/zubrix_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMaxClaimed = 4096;

uint64_t getBig(const Bytes& b, std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
    return v;
}

// Piece sizes from 1 to 4096, most of them small.
struct Pieces {
    uint32_t state;
    std::size_t next() {
        state = state * 1664525u + 1013904223u;
        return 1 + ((state >> 8) & ((1u << ((state >> 28) % 13)) - 1));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 + 8) return 0;
    Bytes archive(data + 1, data + size);
    const bool segmented = archive[2] == 's';
    const std::size_t digitAt = segmented ? 4 : 3;
    if (archive[digitAt] >= '0' && archive[digitAt] <= '9') archive[digitAt] = '0' + (archive[digitAt] & 1);
    if (segmented ? archive.size() >= 13 && getBig(archive, 5, 8) > kMaxClaimed : getBig(archive, 4, 4) > kMaxClaimed)
        return 0;
    const int threads = (data[0] & 1) != 0 ? 3 : 1;
    Pieces pieces{data[0]};

    zubrix_options options{threads, 0, 0, 0};
    zubrix_stream* stream = nullptr;
    if (zubrix_decompressor_create(&stream, &options, nullptr) != ZUBRIX_OK) std::abort();
    Bytes restored, room;
    zubrix_in_buffer in{archive.data(), 0, 0};
    int code = ZUBRIX_OK;
    for (int calls = 0; code == ZUBRIX_OK; ++calls) {
        if (calls > 10000000) std::abort();  // no progress: a hang
        if (in.pos == in.size) in.size = std::min(archive.size(), in.size + pieces.next());
        room.resize(pieces.next());
        zubrix_out_buffer out{room.data(), room.size(), 0};
        code = zubrix_stream_code(stream, &in, &out, in.size == archive.size() ? ZUBRIX_FINISH : ZUBRIX_RUN);
        restored.insert(restored.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    }
    zubrix_stream_free(stream);

    // The memory form on the archive alone: the bytes consumed, or all of them.
    Bytes whole;
    zubrix::Options wholeOptions;
    wholeOptions.threads = threads;
    std::size_t archiveSize = code == ZUBRIX_STREAM_END ? in.pos : archive.size();
    zubrix::Result expected = zubrix::decompress(archive.data(), archiveSize, whole, wholeOptions);
    if (code == ZUBRIX_STREAM_END) {
        if (!expected || whole != restored) std::abort();
    } else {
        if (expected || whole != restored) std::abort();
        if (code == ZUBRIX_ERROR_OUT_OF_MEMORY || code == ZUBRIX_ERROR_READ || code == ZUBRIX_ERROR_WRITE) std::abort();
    }
    return 0;
}
