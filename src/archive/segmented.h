// The segmented archive form: the input cut into segments of one size, each
// coded independently with its own model as a complete archive of the single
// form (archive.h), framed with its lengths and the checksum of its bytes,
// and a trailer with the segment count, the total size and a checksum of
// the whole archive. docs/format.md gives the layout byte by byte.
//
// Read me first: several segments are coded at once, each on a worker
// thread of its own, but they are written in order, so the archive's bytes
// do not depend on the number of workers. Restored bytes are written only
// after their segment's checksum has matched. Input and output are read and
// written front to back in one pass; the input is read one segment ahead of
// the workers, so memory is bounded by the workers in flight, not by the
// input's length. Sizes are 64-bit; there is no limit on the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive.h"
#include "archive/memory_plan.h"
#include "toolkit/growing_buffer.h"

namespace zubrix::detail {

// Every segment is an archive of the single form, whose size field is 31 bits.
constexpr uint64_t kMaxSegmentSize = kMaxInputSize;

struct SegmentedHeader {
    int digit = '0';  // the memory digit character, '0'..'9'
    uint64_t segmentSize = 0;  // 1..kMaxSegmentSize
};

// Which form an archive has, and its header.
enum class ArchiveForm { single, segmented };
struct AnyArchiveHeader {
    ArchiveForm form = ArchiveForm::single;
    ArchiveHeader single;
    SegmentedHeader segmented;
};

// Reads the signature ("kZa" or "kZs") and the header that follows it.
// Segmented headers fail with unsupportedVersion, badMemoryOption,
// damagedArchive (a bad check value or segment size) or unexpectedEnd.
RunResult readAnyArchiveHeader(ByteReader& in, AnyArchiveHeader& header);

// The same after the signature's first two bytes, "kZ"; form is the third.
RunResult readAnyArchiveHeaderAfter(ByteReader& in, int form, AnyArchiveHeader& header);

// Writes the segmented archive of `in`, from its position to its end.
// knownSize is the input's length when it is known beforehand, -1 when not;
// it only helps to choose the number of workers. The progress total is
// knownSize.
RunResult compressSegmented(ByteReader& in, ByteWriter& out, const SegmentedHeader& header, int64_t knownSize,
                            const WorkerLimits& limits, const ProgressHook& progress = {});

// Restores the segments that follow a header read by readAnyArchiveHeader
// and checks the trailer, reading exactly to its end. The progress total is
// -1: the size is known only at the end. A reader whose source waits for
// input (IdleHook) gets the segments restored meanwhile written out.
// With `following`, archives of the segmented form that follow the trailer
// are restored in the same run, their segments going to the same workers
// as the first's; following then tells what came after the last: the end
// of the input (form -1), the signature of an archive of the single form
// (form 'a', read up to its header), or other bytes (form 0, read up to the
// first that is no signature's), at `position`.
struct FollowingArchive {
    int form = -1;
    int64_t position = 0;
};
RunResult decompressSegmented(ByteReader& in, ByteWriter& out, const SegmentedHeader& header,
                              const WorkerLimits& limits, const ProgressHook& progress = {},
                              FollowingArchive* following = nullptr);

// A frame header as the reader takes it (a length of 0 marks the trailer
// instead). False when its check value fails for frame `index` after the
// segment checksum `previousChecksum`, or when its lengths cannot be those
// of a segment of `segmentSize`; that only the last is short is the
// caller's to check. For readers that walk the frames without decoding.
constexpr std::size_t kSegmentedHeaderBytes = 17;
constexpr std::size_t kFrameHeaderBytes = 28;
constexpr std::size_t kTrailerBytes = 32;
struct FrameHeader {
    uint64_t length = 0;
    uint64_t codedLength = 0;
    uint64_t checksum = 0;
};
bool readFrameHeader(const uint8_t* bytes, uint64_t index, uint64_t previousChecksum, uint64_t segmentSize,
                     FrameHeader& frame);

// Restores one segment from the reader `coded` of its coded bytes (the
// archive of the single form, codedLength bytes, after its frame header at
// framePosition), passing its restored bytes to `restored`: the archive must
// have the digit and the size `length`, decode exactly to its end, and give
// bytes of the frame's checksum. Failures as the decoder reports them, with
// positions in the whole archive: damagedArchive (a wrong inner header),
// archiveError (also for blocks that end before the coded length),
// checksumMismatch (at the frame), outOfMemory (a sink that failed). The
// decoder of the segmented form and the seekable reader both restore every
// segment through here.
RunResult restoreSegmentBytes(ByteReader& coded, uint64_t codedLength, int digit, uint64_t length, uint64_t checksum,
                              int64_t framePosition, ByteSink& restored, const ProgressHook& progress);

// The same for coded bytes in memory, restored into `restored`.
RunResult restoreSegmentBytes(const uint8_t* coded, std::size_t codedSize, int digit, uint64_t length,
                              uint64_t checksum, int64_t framePosition, std::vector<uint8_t>& restored,
                              const ProgressHook& progress);

// Codes one segment as an archive of the single form into `coded`, with a
// model of its own on `threads` threads (as for compressStream: 1 is the
// calling thread alone). Every segment goes through here.
RunResult compressSegment(const uint8_t* data, std::size_t size, int digit, GrowingBuffer& coded,
                          const ProgressHook& progress, int threads);

}  // namespace zubrix::detail
