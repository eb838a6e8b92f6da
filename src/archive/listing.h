// The framing of the archives in an input, read without decoding them: for
// each archive its form, digit, sizes and, in the segmented form, every
// frame header and the trailer. A segmented archive is walked from frame to
// frame, skipping the coded bytes by seeking when the input can seek and by
// reading them otherwise. Each header's check value and lengths are checked
// as the decoder checks them, and the trailer's count and total against the
// frames; the coded bytes and the checksums of the data are not (that takes
// decoding). Archives follow one another as the decoder takes them
// (archive/members.h). The single form records no compressed length: an
// empty one is its header and its empty block, but one with data runs on
// to the end of the input as far as the walk can tell, since only decoding
// finds where its last block ends; archives after it are not listed.
#pragma once

#include <cstdint>
#include <streambuf>
#include <vector>

#include "archive/archive.h"

namespace zubrix::detail {

struct FrameEntry {
    int64_t offset = 0;       // of the frame header in the input
    uint64_t length = 0;      // uncompressed bytes
    uint64_t codedLength = 0;  // the segment's archive, after its frame header
};

struct ArchiveLayout {
    bool segmented = false;
    int digit = '0';
    uint64_t segmentSize = 0;  // the segmented form only
    uint64_t segments = 0;     // 1 for the single form
    int64_t offset = 0;        // of the archive's first byte in the input
    int64_t archiveSize = 0;   // every byte of the archive, read or skipped
    uint64_t dataSize = 0;     // the uncompressed size
    bool toEnd = false;        // the single form with data: archiveSize is the rest of the input
    std::vector<FrameEntry> frames;  // when asked for: one per segment
};

// Reads the archives from the buffer's position to its end, positions
// counted from there. `archives` receives one layout per archive, from its
// header on: after a failure the last one is the archive that failed, as far
// as it was read. Failures: those of the headers (notArchive,
// badMemoryOption, badFileSize, unsupportedVersion, damagedArchive),
// damagedArchive for framing that contradicts itself or bytes after a
// trailer that start no archive, bytesAfterArchive() for such bytes after
// an empty archive of the single form or a bad empty block,
// unexpectedEnd, readFailed.
RunResult walkArchives(std::streambuf& in, std::vector<ArchiveLayout>& archives, bool withFrames);

}  // namespace zubrix::detail
