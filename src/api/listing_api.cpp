// listArchive(): the framing walker of archive/listing.h behind the public form.
#include <istream>

#include "api/result_conversion.h"
#include "archive/listing.h"

namespace zubrix {

using namespace detail;

Result listArchive(std::istream& input, ArchiveListing& listing, bool withSegments) {
    listing = ArchiveListing{};
    if (!input || input.rdbuf() == nullptr) return failure(Status::openFailed, Side::input);
    return guarded([&] {
        ArchiveLayout layout;
        std::vector<FrameEntry> frames;
        RunResult walked = walkArchive(*input.rdbuf(), layout, withSegments ? &frames : nullptr);
        if (walked.status != RunStatus::ok) {
            ByteReader none(nullptr, 0);
            Result result = toResult(walked, none, nullptr, 0);
            if (result.status == Status::readFailed) result.side = Side::input;
            return result;
        }
        listing.segmented = layout.segmented;
        listing.memoryDigit = layout.digit - '0';
        listing.segmentSize = layout.segmentSize;
        listing.segments = layout.segments;
        listing.compressedSize = layout.archiveSize;
        listing.uncompressedSize = layout.dataSize;
        for (const FrameEntry& frame : frames)
            listing.segmentEntries.push_back(SegmentEntry{frame.offset, frame.length, frame.codedLength});
        Result result;
        result.memoryDigit = listing.memoryDigit;
        result.bytesIn = layout.archiveSize;
        return result;
    });
}

}  // namespace zubrix
