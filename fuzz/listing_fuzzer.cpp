// Feeds arbitrary bytes to the walker that lists an archive without decoding
// it, and requires that every case ends, that the walk over a stream that
// can seek and over one that cannot (a pipe) agree in everything, and that a
// segmented archive the decoder restores is listed with its very sizes.
//
// The first byte is not part of the archive: it lets the segmented target's
// seeds, which carry a mode byte there, serve here too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/listing.h"
#include "archive/segmented.h"

namespace {

using namespace zubrix::detail;

// Segments larger than this would only make the decoding of single cases slow.
constexpr uint64_t kMaxDecodedSegment = 4096;

// A stream buffer over memory that refuses to seek, as a pipe does.
class PipeBuffer : public std::stringbuf {
public:
    explicit PipeBuffer(const std::string& bytes) : std::stringbuf(bytes, std::ios_base::in) {}

protected:
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

struct Walked {
    RunResult result;
    ArchiveLayout layout;
    std::vector<FrameEntry> frames;
};

Walked walk(std::streambuf& in) {
    Walked walked;
    walked.result = walkArchive(in, walked.layout, &walked.frames);
    return walked;
}

bool same(const Walked& a, const Walked& b) {
    if (a.result.status != b.result.status || a.result.position != b.result.position) return false;
    if (a.result.status != RunStatus::ok) return true;
    const ArchiveLayout &x = a.layout, &y = b.layout;
    if (x.segmented != y.segmented || x.digit != y.digit || x.segmentSize != y.segmentSize ||
        x.segments != y.segments || x.archiveSize != y.archiveSize || x.dataSize != y.dataSize ||
        a.frames.size() != b.frames.size())
        return false;
    for (std::size_t i = 0; i < a.frames.size(); ++i)
        if (a.frames[i].offset != b.frames[i].offset || a.frames[i].length != b.frames[i].length ||
            a.frames[i].codedLength != b.frames[i].codedLength)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::stringbuf file(bytes, std::ios_base::in);
    PipeBuffer pipe(bytes);
    const Walked seeking = walk(file), reading = walk(pipe);
    if (!same(seeking, reading)) std::abort();
    if (seeking.result.status == RunStatus::ok && seeking.layout.archiveSize != static_cast<int64_t>(bytes.size()))
        std::abort();

    // A segmented archive of a small model and small segments is decoded too.
    if (bytes.size() < 17 || bytes[2] != 's' || (bytes[4] != '0' && bytes[4] != '1')) return 0;
    ByteReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    AnyArchiveHeader header;
    if (readAnyArchiveHeader(in, header).status != RunStatus::ok || header.segmented.segmentSize > kMaxDecodedSegment)
        return 0;
    std::vector<uint8_t> restored;
    auto out = std::make_unique<ByteWriter>(restored);
    RunResult decoded = decompressSegmented(in, *out, header.segmented, {1, 0});
    out->flush();
    if (decoded.status == RunStatus::ok &&
        (seeking.result.status != RunStatus::ok || seeking.layout.dataSize != restored.size()))
        std::abort();
    return 0;
}
