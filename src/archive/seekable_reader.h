// Random access into archives of the segmented form: the bytes at any
// uncompressed offset, decoding only the segments that hold them.
//
// Read me first: opening walks the frames once, reading only their headers
// (one read of 32 bytes per frame, at the offset the previous frame's coded
// length gives) and each archive's header and trailer, and keeps an index:
// each segment's uncompressed offset and length, its frame's offset, its
// coded length and its checksum. Archives one after another are one address
// space, as the decoder restores them. A read finds the segments that cover
// its range in the index, reads their coded bytes, decodes them on up to
// `workers` threads (each with a model of its own) and copies out each
// segment's part only once its bytes have matched the frame's checksum.
// Decoded segments are kept in a cache bounded in bytes, so that reads that
// walk forward, or come back, do not decode a segment twice; a read that
// starts where the last one ended (the first: at the start) also starts
// decoding the segments after it, up to the workers, as the sequential
// decoder keeps its workers busy.
//
// The walk checks every header's check value and lengths and each trailer's
// count and total, as the decoder does; where it meets a failure (a frame
// header that does not check, a cut archive, bytes after a trailer that
// start no archive, a read that fails) it stops, and the segments before
// that point stay readable: the failure is the answer to any read that
// reaches past them. The archive's own checksum, over all its bytes, is not
// checked (that takes reading all of it); each segment's is, when it is
// read. The single form records no compressed length, so its blocks can be
// neither skipped nor entered in the middle: an input that begins with one
// (with data) is refused with notSeekable, and one met after other archives
// ends the index there with notSeekable. An empty one (14 bytes) is passed
// over. The source's reads all come from the thread that calls read().
//
// A reader is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "archive/memory_plan.h"
#include "archive/segmented.h"

namespace zubrix::detail {

// Where a reader gets the archive's bytes: read(context, offset, data, size)
// reads up to `size` bytes at `offset` and returns how many it read, fewer
// only at the end of the input, or -1 for a failure (with errno set when the
// system gave one).
struct ReadAtSource {
    int64_t (*read)(void* context, uint64_t offset, uint8_t* data, std::size_t size) = nullptr;
    void* context = nullptr;
};

struct IndexedSegment {
    uint64_t dataOffset = 0;   // of its first byte in the data of all the archives
    uint64_t length = 0;       // its uncompressed bytes
    int64_t frameOffset = 0;   // of its frame header in the input
    uint64_t codedLength = 0;  // its coded bytes after the frame header
    uint64_t checksum = 0;     // XXH3-64 of its bytes, from the frame
    int digit = '0';
};

class SeekableReader {
public:
    // cacheBytes 0 keeps two of the largest segments decoded.
    SeekableReader(const ReadAtSource& source, const WorkerLimits& limits, uint64_t cacheBytes);
    ~SeekableReader();
    SeekableReader(const SeekableReader&) = delete;
    SeekableReader& operator=(const SeekableReader&) = delete;

    // Walks the frames. A failure means nothing can be read: the source's
    // first bytes are no sound header (notArchive, badMemoryOption,
    // badFileSize, unsupportedVersion, damagedArchive, unexpectedEnd,
    // readFailed), the first archive is of the single form with data
    // (notSeekable), or not even one worker fits (memoryLimit). Failures
    // further on end the index instead (walkEnd()).
    RunResult open();

    const std::vector<IndexedSegment>& segments() const { return segments_; }
    // The bytes the index covers: the whole data when walkEnd() is ok.
    uint64_t indexedSize() const { return indexedSize_; }
    // ok when the walk reached the end of the input; else where and why it stopped.
    const RunResult& walkEnd() const { return walkEnd_; }
    int workers() const { return workers_; }
    // The workers wanted and whether memory cut them down (as the runs report).
    const RunResult& plan() const { return plan_; }
    int digit() const { return digit_; }
    // The errno of the last read of the source that failed, 0 if none did.
    int systemError() const { return error_; }
    uint64_t cacheLimit() const { return cacheLimit_; }

    // Copies the data at [offset, offset + length) into `data`; `got` tells
    // how many bytes were copied. Past the end of the data it copies fewer,
    // none at or after it, as pread does. The first failure in the range's
    // order ends the read: the bytes of the segments before it are copied,
    // and the failure is returned (a segment's damagedArchive, archiveError,
    // checksumMismatch, unexpectedEnd or readFailed; or walkEnd() for a range
    // that reaches past the index).
    RunResult read(uint64_t offset, uint8_t* data, std::size_t length, std::size_t& got);

private:
    struct Decoded {
        std::vector<uint8_t> bytes;
        RunResult result;
    };
    using DecodedPtr = std::shared_ptr<const Decoded>;

    // Walks the frames and the trailer of the archive whose header was read
    // at `position`, which is moved past its trailer.
    RunResult walkSegmented(int64_t& position, const SegmentedHeader& header);
    int64_t inputEnd(int64_t from, int64_t to);
    bool readExactly(uint64_t offset, uint8_t* data, std::size_t size, std::size_t& got);
    std::size_t segmentAt(uint64_t offset) const;
    // Reads segment `index`'s coded bytes and starts decoding them, unless
    // it is cached or under way.
    void start(std::size_t index);
    // Takes decoded segments off the workers until one is free.
    void makeRoom(std::size_t keepFrom, std::size_t keepTo);
    // The segment, from the cache or from its worker (waiting for it).
    DecodedPtr take(std::size_t index);
    // Keeps a decoded segment in the cache, the least recently used ones
    // making room, unless it is larger than the whole cache.
    void remember(std::size_t index, const DecodedPtr& decoded);

    ReadAtSource source_;
    WorkerLimits limits_;
    uint64_t cacheOption_;
    uint64_t cacheLimit_ = 0;
    int workers_ = 1;
    std::vector<IndexedSegment> segments_;
    uint64_t indexedSize_ = 0;
    RunResult walkEnd_;
    int error_ = 0;     // errno of the last failed read of the source
    int digit_ = '0';   // of the first archive
    RunResult plan_;
    // Where the last read ended, for reading ahead; a first read at the start
    // reads on from there, as a file read front to back does.
    uint64_t lastEnd_ = 0;

    // Segments being decoded, by index, in the order they were started.
    std::map<std::size_t, std::future<DecodedPtr>> inFlight_;
    std::list<std::size_t> started_;
    // Decoded segments, most recently used first.
    std::list<std::size_t> recent_;
    struct Cached {
        DecodedPtr decoded;
        std::list<std::size_t>::iterator place;
    };
    std::unordered_map<std::size_t, Cached> cache_;
    uint64_t cached_ = 0;
    std::atomic<bool> abandoned_{false};
};

}  // namespace zubrix::detail
