// listArchive(): the framing walker of archive/listing.h behind the public form.
#include <istream>
#include <utility>
#include <vector>

#include "api/result_conversion.h"
#include "archive/listing.h"

namespace zubrix {

using namespace detail;

// Emptying the output comes before the stream check, so a refused input leaves no entries from an
// earlier call either.
Result listArchive(std::istream& input, std::vector<ArchiveListing>& archives, bool withSegments) {
    archives.clear();
    if (!input || input.rdbuf() == nullptr) return failure(Status::openFailed, Side::input);
    Result listed = guarded([&] {
        // The walk fills a local list first; public entries are built from it only after the walk
        // has ended with ok.
        std::vector<ArchiveLayout> layouts;
        RunResult walked = walkArchives(*input.rdbuf(), layouts, withSegments);
        if (walked.status != RunStatus::ok) {
            ByteReader none(nullptr, 0);
            Result result = toResult(walked, none, nullptr, 0);
            if (result.status == Status::readFailed) result.side = Side::input;
            return result;
        }
        Result result;
        for (const ArchiveLayout& layout : layouts) {
            ArchiveListing listing;
            listing.segmented = layout.segmented;
            // The layout holds the digit as a character, the public entry as a number: '7' - '0'
            // gives 7.
            listing.memoryDigit = layout.digit - '0';
            listing.segmentSize = layout.segmentSize;
            listing.segments = layout.segments;
            listing.offset = layout.offset;
            listing.compressedSize = layout.archiveSize;
            listing.uncompressedSize = layout.dataSize;
            listing.compressedToEnd = layout.toEnd;
            for (const FrameEntry& frame : layout.frames)
                listing.segmentEntries.push_back(SegmentEntry{frame.offset, frame.length, frame.codedLength});
            archives.push_back(std::move(listing));
            result.bytesIn += layout.archiveSize;
        }
        // Archives may differ in their digit; the result carries the first one's. front() needs at
        // least one entry, so this relies on an ok walk having yielded a layout.
        result.memoryDigit = archives.front().memoryDigit;
        return result;
    });
    // Memory can run out after some entries were already pushed, so a failure drops them: the
    // caller gets the full list or none.
    if (!listed) archives.clear();
    return listed;
}

}  // namespace zubrix
