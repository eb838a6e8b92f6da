// The archive as a whole: the 8-byte header ("kZa", the memory digit, the
// uncompressed size as 32-bit big-endian) followed directly by the blocks,
// and the two run loops that turn a byte stream into an archive and back.
// Nothing here prints or exits: every failure comes back as a RunResult for
// the caller to report.
#pragma once

#include <cstdint>

#include "coder/byte_stream.h"

namespace zubrix::detail {

enum class RunStatus {
    ok,
    outOfMemory,       // a table of the model or the coder could not be had
    readFailed,        // reading the input failed (not the same as its end)
    writeFailed,       // writing the output failed
    inputTooBig,       // the input holds 0x7FFFFFFF bytes or more
    sizeUnfixable,     // the input changed size and the header could not be corrected
    notArchive,        // header bytes 0..2 are not "kZa"
    badMemoryOption,   // header byte 3 is not a digit 0..9
    badFileSize,       // header size has its top bit set, or the header is cut short
    archiveError,      // the block stream is inconsistent (see state, count, position)
    // The segmented form only (archive/segmented.h); position tells where.
    unsupportedVersion,  // a segmented archive of a version this reader does not know
    damagedArchive,      // framing that contradicts itself: a check value, a length, a count
    checksumMismatch,    // restored bytes, or the archive as a whole, differ from their checksum
    unexpectedEnd,       // the archive ends before its trailer does
    stopped,           // the progress hook asked the run to stop
    reportFailed,      // the progress hook failed (the caller's report threw)
    memoryLimit,       // not even one model fits in the memory allowed (archive/memory_plan.h)
    notSeekable,       // no random access: the single form, or a source that cannot seek (archive/seekable_reader.h)
};

struct RunResult {
    RunStatus status = RunStatus::ok;
    // For archiveError: the coder state, the item count and the archive
    // position at the failed check.
    uint32_t state = 0;
    int32_t count = 0;
    int64_t position = 0;
    // The segmented form: segments coded at once at most, the number the
    // caller allowed, and whether the memory available made the first smaller.
    int workers = 0;
    int workersWanted = 0;
    bool memoryLimited = false;
    // For memoryLimit: the bytes one model (one worker) needs, and those the
    // limit allows.
    uint64_t memoryNeeded = 0;
    uint64_t memoryAllowed = 0;
    // The input bytes the run counts as consumed, when they differ from the
    // reader's position: an empty archive counts its 8 header bytes, though
    // the empty block after them is read to check the end; -1 otherwise.
    int64_t consumed = -1;
};

// A failure found at `position` of the input.
inline RunResult failureAt(RunStatus status, int64_t position) {
    RunResult result;
    result.status = status;
    result.position = position;
    return result;
}

struct ArchiveHeader {
    int digit = '0';   // the memory digit character, '0'..'9'
    int32_t size = 0;  // the uncompressed size, 0..0x7FFFFFFF
};

// Model memory for a memory digit character: 2^(20 + N) bytes.
inline uint32_t modelSizeForDigit(int digit) { return uint32_t{1} << (digit - 28); }

// Memory figure of the statistics line, in MB: 3 * 2^N + 4.
inline int memoryFigureMB(uint32_t modelSize) { return 3 * static_cast<int>(modelSize >> 20) + 4; }

constexpr int64_t kMaxInputSize = 0x7FFFFFFE;

// An optional report of how far a run has got: report(context, done, total)
// is called each time another kProgressStep bytes of the uncompressed side
// have been coded (read when compressing, written when decompressing); total
// is the measured or recorded uncompressed size. Any status but ok ends the
// run with that status. Without a report function the run loops pay nothing
// for it beyond one predictable branch per step.
struct ProgressHook {
    RunStatus (*report)(void* context, int64_t done, int64_t total) = nullptr;
    void* context = nullptr;
};

constexpr int64_t kProgressStep = 1 << 16;

void writeArchiveHeader(ByteWriter& out, int digit, int32_t size);

// Reads the 8 header bytes, stopping at the first that fails its check;
// readFailed when a read of the stream failed.
RunResult readArchiveHeader(ByteReader& in, ArchiveHeader& header);

// The same for an input whose signature "kZa" has been read already.
RunResult readArchiveHeaderAfterSignature(ByteReader& in, ArchiveHeader& header);

// For tests of the threaded compressor: makes the thread `stage` (0, reading
// with the first stages; 1, the middle stages, on three threads; 2, the
// calling thread's, with the coding) fail as if out of memory when it comes
// to batch `batch`.
struct StageFault {
    int stage = -1;
    int64_t batch = 0;
};

// Writes the header with `measuredSize`, then codes every byte of `in` up to
// its end, on `threads` threads (1 for the single-thread loop; more than 3
// count as 3; see compressionThreads() for how many pay); the archive does
// not depend on how many. When the bytes read differ from measuredSize, the
// header's size is corrected in place; sizeUnfixable when the output cannot
// be rewritten. A failed write ends the run within the next 64 KiB of input.
RunResult compressStream(ByteReader& in, ByteWriter& out, int digit, int64_t measuredSize,
                         const ProgressHook& progress = {}, int threads = 1, const StageFault& fault = {});

// Restores header.size bytes from the blocks that follow the header in `in`,
// reading exactly to the end of the last block, which must be used up
// (state 4096, no read past the end of the input); an empty archive is
// followed by exactly the one empty block the encoder writes (an
// archiveError with the state 4096, the count 0 and the position 8
// otherwise). What follows the archive is left for the caller
// (archive/members.h).
RunResult decompressStream(ByteReader& in, ByteWriter& out, const ArchiveHeader& header,
                           const ProgressHook& progress = {});

// The failure for bytes that follow an archive of the single form and start
// no further archive: an archiveError with the state 4096, the count 0 and
// the position of the first of them. So a size field lowered onto a block
// boundary cannot pass for a shorter file.
RunResult bytesAfterArchive(int64_t position);

}  // namespace zubrix::detail
