// Feeds arbitrary bytes to the walker that lists archives without decoding
// them, and requires that every case ends, that the walk over a stream that
// can seek and over one that cannot (a pipe) agree in everything, that the
// archives listed cover the input one after another, and that archives the
// decoder restores are listed with their very sizes: small models and small
// segments are decoded, up to the start of a single-form archive with data,
// whose end only decoding finds.
//
// The first byte is not part of the input: it lets the segmented target's
// seeds, which carry a mode byte there, serve here too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/listing.h"
#include "archive/members.h"
#include "archive/segmented.h"

namespace {

using namespace zubrix::detail;

// Larger models or segments would only make the decoding of single cases slow.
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
    std::vector<ArchiveLayout> archives;
};

Walked walk(std::streambuf& in) {
    Walked walked;
    walked.result = walkArchives(in, walked.archives, true);
    return walked;
}

bool same(const ArchiveLayout& x, const ArchiveLayout& y) {
    if (x.segmented != y.segmented || x.digit != y.digit || x.segmentSize != y.segmentSize ||
        x.segments != y.segments || x.offset != y.offset || x.archiveSize != y.archiveSize ||
        x.dataSize != y.dataSize || x.toEnd != y.toEnd || x.frames.size() != y.frames.size())
        return false;
    for (std::size_t i = 0; i < x.frames.size(); ++i)
        if (x.frames[i].offset != y.frames[i].offset || x.frames[i].length != y.frames[i].length ||
            x.frames[i].codedLength != y.frames[i].codedLength)
            return false;
    return true;
}

bool same(const Walked& a, const Walked& b) {
    if (a.result.status != b.result.status || a.result.position != b.result.position ||
        a.archives.size() != b.archives.size())
        return false;
    for (std::size_t i = 0; i < a.archives.size(); ++i)
        if (!same(a.archives[i], b.archives[i])) return false;
    return true;
}

bool cheapToDecode(const ArchiveLayout& archive) {
    return (archive.digit == '0' || archive.digit == '1') &&
           (archive.segmented ? archive.segmentSize : archive.dataSize) <= kMaxDecodedSegment;
}

// Restores bytes[0, size) as the program does: every archive to the end.
bool decodes(const std::string& bytes, std::size_t size, uint64_t& restoredSize) {
    ByteReader in(reinterpret_cast<const uint8_t*>(bytes.data()), size);
    AnyArchiveHeader header;
    if (readAnyArchiveHeader(in, header).status != RunStatus::ok) return false;
    std::vector<uint8_t> restored;
    auto out = std::make_unique<ByteWriter>(restored);
    RunResult decoded = decompressArchives(in, *out, header, {1, 0}, {}, Members::all);
    out->flush();
    restoredSize = restored.size();
    return decoded.status == RunStatus::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::stringbuf file(bytes, std::ios_base::in);
    PipeBuffer pipe(bytes);
    const Walked seeking = walk(file), reading = walk(pipe);
    if (!same(seeking, reading) || seeking.archives.empty()) std::abort();
    const bool listed = seeking.result.status == RunStatus::ok;
    int64_t covered = 0;
    for (const ArchiveLayout& archive : seeking.archives) {
        if (listed && archive.offset != covered) std::abort();
        covered += archive.archiveSize;
    }
    if (listed && covered != static_cast<int64_t>(bytes.size())) std::abort();

    // The archives before a single-form one with data, or all of them.
    std::size_t compared = seeking.archives.size();
    if (listed && seeking.archives.back().toEnd) --compared;
    uint64_t listedSize = 0;
    for (std::size_t i = 0; i < compared; ++i) {
        if (!cheapToDecode(seeking.archives[i])) return 0;
        listedSize += seeking.archives[i].dataSize;
    }
    const std::size_t end = compared < seeking.archives.size() && listed
                                ? static_cast<std::size_t>(seeking.archives.back().offset)
                                : bytes.size();
    uint64_t restoredSize = 0;
    if (end > 0 && decodes(bytes, end, restoredSize) && (!listed || restoredSize != listedSize)) std::abort();
    return 0;
}
