// Builds segmented archives from the fuzzer's bytes, damages them as the
// bytes say (a flipped byte, a cut, or both), and reads ranges of them
// through the seekable reader, requiring that every read either gives the
// very bytes of the data or fails, and never fails where the decoder of the
// whole archive restores the range: the bytes the decoder restores before a
// failure, or all of them, must come out of the reader alike. An archive of
// the single form must be refused.
//
// Layout of an input: a mode byte (bit 0: a second archive follows the
// first; bit 1: the first is of the single form; bits 2 and 3: flip a byte,
// cut the archive), the two segment sizes, the damage's place (2 bytes) and
// mask, the threads, four ranges of 2 + 2 bytes, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/members.h"
#include "archive/segmented.h"
#include "archive/seekable_reader.h"

namespace {

using namespace zubrix::detail;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kControlBytes = 8 + 4 * 4;
// Each segment is coded and decoded with a model of its own (7 MB at digit 0):
// few, small segments keep a case quick.
constexpr std::size_t kMaxData = 1024;

Bytes segmented(const uint8_t* data, std::size_t size, uint64_t segmentSize) {
    Bytes archive;
    ByteReader in(data, size);
    auto out = std::make_unique<ByteWriter>(archive);
    SegmentedHeader header{'0', segmentSize};
    if (compressSegmented(in, *out, header, static_cast<int64_t>(size), {1, 0}).status != RunStatus::ok) std::abort();
    out->flush();
    return archive;
}

Bytes single(const uint8_t* data, std::size_t size) {
    Bytes archive;
    ByteReader in(data, size);
    auto out = std::make_unique<ByteWriter>(archive);
    if (compressStream(in, *out, '0', static_cast<int64_t>(size)).status != RunStatus::ok) std::abort();
    out->flush();
    return archive;
}

struct Memory {
    const Bytes* bytes;
    static int64_t read(void* context, uint64_t offset, uint8_t* data, std::size_t size) {
        const Bytes& b = *static_cast<Memory*>(context)->bytes;
        if (offset >= b.size()) return 0;
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, b.size() - offset));
        std::memcpy(data, b.data() + offset, n);
        return static_cast<int64_t>(n);
    }
};

// What the decoder restores of the whole archive, and whether it all passed.
bool decodeWhole(const Bytes& archive, Bytes& restored) {
    ByteReader in(archive.data(), archive.size());
    AnyArchiveHeader header;
    if (readAnyArchiveHeader(in, header).status != RunStatus::ok) return false;
    auto out = std::make_unique<ByteWriter>(restored);
    RunResult decoded = decompressArchives(in, *out, header, {1, 0}, {}, Members::all);
    out->flush();
    return decoded.status == RunStatus::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    if (size < kControlBytes) return 0;
    const uint8_t mode = input[0];
    const uint64_t firstSegment = 24 + input[1], secondSegment = 24 + input[2];
    const std::size_t damageAt = static_cast<std::size_t>(input[3] << 8 | input[4]);
    const uint8_t mask = input[5] != 0 ? input[5] : 1;
    const int threads = 1 + input[6] % 3;
    const uint8_t* data = input + kControlBytes;
    const std::size_t dataSize = std::min(size - kControlBytes, kMaxData);
    const std::size_t split = (mode & 1) != 0 ? dataSize / 2 : dataSize;

    Bytes archive = (mode & 2) != 0 ? single(data, split) : segmented(data, split, firstSegment);
    if ((mode & 1) != 0) {
        Bytes second = segmented(data + split, dataSize - split, secondSegment);
        archive.insert(archive.end(), second.begin(), second.end());
    }
    if ((mode & 4) != 0) archive[damageAt % archive.size()] ^= mask;
    if ((mode & 8) != 0) archive.resize(damageAt % (archive.size() + 1));

    Memory source{&archive};
    SeekableReader reader(ReadAtSource{&Memory::read, &source}, {threads, 0}, 1 + input[7] * 16);
    RunResult opened = reader.open();
    if ((mode & 2) != 0 && split > 0 && (mode & 12) == 0 && opened.status != RunStatus::notSeekable) std::abort();
    if (opened.status != RunStatus::ok) return 0;
    Bytes restored;
    const bool whole = decodeWhole(archive, restored);
    if (whole && (reader.walkEnd().status != RunStatus::ok || reader.indexedSize() != restored.size())) std::abort();
    if (reader.indexedSize() > dataSize) std::abort();

    for (int r = 0; r < 4; ++r) {
        const uint8_t* pick = input + 8 + 4 * r;
        const uint64_t offset = static_cast<uint64_t>(pick[0] << 8 | pick[1]) % (dataSize + 16);
        const std::size_t length = static_cast<std::size_t>(pick[2] << 8 | pick[3]) % (dataSize + 16);
        Bytes buffer(length);
        std::size_t got = 0;
        RunResult read = reader.read(offset, buffer.data(), length, got);
        if (got > length) std::abort();
        // Every byte given is the data's own.
        if (got > 0 && (offset + got > dataSize || std::memcmp(buffer.data(), data + offset, got) != 0)) std::abort();
        // What the decoder restored, the reader gives too.
        const uint64_t restoredEnd = restored.size();
        const uint64_t wanted = offset >= restoredEnd ? 0 : std::min<uint64_t>(length, restoredEnd - offset);
        if (got < wanted) std::abort();
        // Where the whole archive decodes, every read succeeds, short only past its end.
        if (whole && (read.status != RunStatus::ok || got != wanted)) std::abort();
    }
    return 0;
}
