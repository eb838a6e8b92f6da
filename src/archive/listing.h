// The framing of an archive, read without decoding it: the form, the digit,
// the sizes and, in the segmented form, every frame header and the trailer.
// A segmented archive is walked from frame to frame, skipping the coded
// bytes by seeking when the input can seek and by reading them otherwise.
// Each header's check value and lengths are checked as the decoder checks
// them, and the trailer's count and total against the frames; the coded
// bytes and the checksums of the data are not (that takes decoding).
#pragma once

#include <cstdint>
#include <streambuf>
#include <vector>

#include "archive/archive.h"

namespace zubrix::detail {

struct FrameEntry {
    int64_t offset = 0;       // of the frame header in the archive
    uint64_t length = 0;      // uncompressed bytes
    uint64_t codedLength = 0;  // the segment's archive, after its frame header
};

struct ArchiveLayout {
    bool segmented = false;
    int digit = '0';
    uint64_t segmentSize = 0;  // the segmented form only
    uint64_t segments = 0;     // 1 for the single form
    int64_t archiveSize = 0;   // every byte of the archive, read or skipped
    uint64_t dataSize = 0;     // the uncompressed size
};

// Reads the archive from the buffer's position to its end; `frames`, when
// given, receives one entry per segment. Failures: those of the headers
// (notArchive, badMemoryOption, badFileSize, unsupportedVersion,
// damagedArchive), damagedArchive for framing that contradicts itself or
// bytes after the trailer, unexpectedEnd, readFailed.
RunResult walkArchive(std::streambuf& in, ArchiveLayout& layout, std::vector<FrameEntry>* frames);

}  // namespace zubrix::detail
