/*
 * Gives random access to the data of segmented archives, joined end to end, through a source that
 * reads at any offset. open() walks the frame headers without decoding, fills segments_ and
 * settles the workers and the cache; it has to succeed before read() is called. read() finds the
 * segments of its range, has start() load and launch them, and collects each through take(), which
 * also feeds the cache. The source and the bookkeeping are used here on the calling thread alone;
 * a decoding job shares only the abandoned_ flag with it.
 */
#include "archive/seekable_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "archive/segmented.h"
#include "toolkit/big_endian.h"

namespace zubrix::detail {

namespace {

// The bytes a frame read takes: a frame header, or the trailer, which is longer.
constexpr std::size_t kFrameRead = kTrailerBytes;
static_assert(kTrailerBytes >= kFrameHeaderBytes, "a frame read covers a frame header");

// Stops a decoding that nobody waits for any more.
RunStatus checkAbandoned(void* context, int64_t, int64_t) {
    return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed) ? RunStatus::stopped
                                                                                           : RunStatus::ok;
}

}  // namespace

SeekableReader::SeekableReader(const ReadAtSource& source, const WorkerLimits& limits, uint64_t cacheBytes)
    : source_(source), limits_(limits), cacheOption_(cacheBytes) {}

SeekableReader::~SeekableReader() {
    // The flag is raised first: destroying the future of a running std::async job waits for it,
    // and without the flag that job would decode its segment to the end.
    abandoned_ = true;
    inFlight_.clear();  // waits for the decodings under way, which stop at their next step
}

// Repeats short reads until size bytes are there or the input ends. The end of the input is no
// failure: the result is true with got below size, so callers must check got. False means that the
// source failed, with errno kept in error_ and got counting what came before.
bool SeekableReader::readExactly(uint64_t offset, uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        int64_t step = source_.read(source_.context, offset + got, data + got, size - got);
        if (step < 0) {
            error_ = errno;
            return false;
        }
        if (step == 0) break;
        // Capped so that got never passes size, whatever count the source reports.
        got += static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(step), size - got));
    }
    return true;
}

// With from 100, to 108 and an input of 103 bytes, the probes at 104 (none), 102 (a byte) and 103
// (none) leave 103. A failed probe gives up with the lowest offset taken so far to hold no byte.
int64_t SeekableReader::inputEnd(int64_t from, int64_t to) {
    // The input holds a byte at from - 1 and none at `to`: halve the gap.
    while (from < to) {
        const int64_t middle = from + (to - from) / 2;
        uint8_t byte = 0;
        std::size_t got = 0;
        if (!readExactly(static_cast<uint64_t>(middle), &byte, 1, got)) return to;
        if (got == 1)
            from = middle + 1;
        else
            to = middle;
    }
    return from;
}

// Indexes one archive, whose header begins at position, and moves position past its trailer only
// when all is well. On a failure the segments found so far stay in segments_ and remain readable.
// The count, the total and the checksum chain start anew with each archive, while indexedSize_
// runs on over all of them.
RunResult SeekableReader::walkSegmented(int64_t& position, const SegmentedHeader& header) {
    const uint64_t segmentSize = header.segmentSize;
    const int digit = header.digit;
    int64_t frame = position + static_cast<int64_t>(kSegmentedHeaderBytes);
    uint64_t count = 0, total = 0, previousChecksum = 0;
    bool shortSeen = false;
    uint8_t bytes[kFrameRead];
    while (true) {
        std::size_t read = 0;
        if (!readExactly(static_cast<uint64_t>(frame), bytes, kFrameRead, read))
            return failureAt(RunStatus::readFailed, frame);
        // Frames are reached by adding up declared lengths, so a cut inside coded bytes shows only
        // at the next frame. The comparison with position makes sure that the last segment is this
        // archive's and not an earlier one's.
        if (read == 0 && !segments_.empty() && segments_.back().frameOffset > position) {
            // The input ends before this frame: within the last segment's coded
            // bytes, whose end is found as the decoder would report it.
            const IndexedSegment& last = segments_.back();
            return failureAt(RunStatus::unexpectedEnd, inputEnd(last.frameOffset + static_cast<int64_t>(kFrameHeaderBytes), frame));
        }
        if (read < 8) return failureAt(RunStatus::unexpectedEnd, frame + static_cast<int64_t>(read));
        // A length of zero marks the trailer, so an indexed segment is never empty and data
        // offsets strictly increase.
        if (getBig(bytes, 8) == 0) {
            if (read < kTrailerBytes) return failureAt(RunStatus::unexpectedEnd, frame + static_cast<int64_t>(read));
            if (getBig(bytes + 8, 8) != count || getBig(bytes + 16, 8) != total)
                return failureAt(RunStatus::damagedArchive, frame);
            position = frame + static_cast<int64_t>(kTrailerBytes);
            return RunResult{};
        }
        if (read < kFrameHeaderBytes) return failureAt(RunStatus::unexpectedEnd, frame + static_cast<int64_t>(read));
        FrameHeader parsed;
        // Only the last segment may be shorter than segmentSize: once a short one is seen,
        // anything but the trailer is damage.
        if (!readFrameHeader(bytes, count, previousChecksum, segmentSize, parsed) || shortSeen)
            return failureAt(RunStatus::damagedArchive, frame);
        segments_.push_back(IndexedSegment{indexedSize_, parsed.length, frame, parsed.codedLength, parsed.checksum, digit});
        indexedSize_ += parsed.length;
        previousChecksum = parsed.checksum;
        shortSeen = parsed.length < segmentSize;
        ++count;
        total += parsed.length;
        frame += static_cast<int64_t>(kFrameHeaderBytes + parsed.codedLength);
    }
}

// Walks archive after archive, then plans the workers. A failure past the first archive does not
// fail the call: it is kept in walkEnd_, and read() reports it when a range reaches the end of the
// indexed data.
RunResult SeekableReader::open() {
    int64_t position = 0;
    bool first = true, afterSingle = false;
    // A failure after the first archive's header ends the index; one before
    // it leaves nothing to read.
    auto stop = [&](RunResult failure) {
        if (first) return failure;
        walkEnd_ = failure;
        return RunResult{};
    };
    RunResult outcome;
    while (true) {
        uint8_t head[kSegmentedHeaderBytes];
        std::size_t got = 0;
        if (!readExactly(static_cast<uint64_t>(position), head, sizeof head, got)) {
            outcome = stop(failureAt(RunStatus::readFailed, position));
            break;
        }
        // The input ends exactly where an archive did: walkEnd_ is left as it was.
        if (got == 0 && !first) break;
        if (got < 3 || head[0] != 'k' || head[1] != 'Z' || (head[2] != 'a' && head[2] != 's')) {
            outcome = stop(first ? failureAt(RunStatus::notArchive, 0)
                           : afterSingle ? bytesAfterArchive(position)
                                         : failureAt(RunStatus::damagedArchive, position));
            break;
        }
        if (head[2] == 'a') {
            ByteReader headerBytes(head, got);
            ArchiveHeader single;
            RunResult checked = readArchiveHeader(headerBytes, single);
            if (checked.status != RunStatus::ok) {
                outcome = stop(checked);
                break;
            }
            // The single form has no frames to index. One that holds data fails the call when it
            // comes first and otherwise ends the index; an empty one is stepped over and adds no
            // segment.
            if (single.size != 0) {
                outcome = stop(failureAt(RunStatus::notSeekable, position));
                break;
            }
            // An empty archive: its header and the one empty block.
            static const uint8_t kEmptyBlock[] = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00};
            uint8_t block[sizeof kEmptyBlock];
            std::size_t read = 0;
            if (!readExactly(static_cast<uint64_t>(position) + 8, block, sizeof block, read)) {
                outcome = stop(failureAt(RunStatus::readFailed, position + 8));
                break;
            }
            if (read != sizeof block || !std::equal(block, block + read, kEmptyBlock)) {
                outcome = stop(bytesAfterArchive(position + 8));
                break;
            }
            if (first) digit_ = single.digit;
            position += 8 + static_cast<int64_t>(sizeof block);
            afterSingle = true;
        } else {
            ByteReader headerBytes(head, got);
            AnyArchiveHeader header;
            RunResult checked = readAnyArchiveHeader(headerBytes, header);
            if (checked.status != RunStatus::ok) {
                // The header was parsed from a buffer of its own, so its position counts from the
                // archive's start and is moved to the input's.
                checked.position += position;
                outcome = stop(checked);
                break;
            }
            // Past a sound first header, the frames are readable up to any failure.
            if (first) digit_ = header.segmented.digit;
            first = false;
            RunResult walked = walkSegmented(position, header.segmented);
            if (walked.status != RunStatus::ok) {
                outcome = stop(walked);
                break;
            }
            afterSingle = false;
        }
        first = false;
    }
    if (outcome.status != RunStatus::ok) return outcome;

    // The workers and the cache, for the largest segment there is.
    uint64_t largest = 0;
    int digit = digit_;
    // The highest digit and the largest length may come from different archives; a worker is
    // planned for both together, as it may get any segment.
    for (const IndexedSegment& segment : segments_) {
        largest = std::max(largest, segment.length);
        digit = std::max(digit, segment.digit);
    }
    cacheLimit_ = cacheOption_ != 0 ? cacheOption_ : 2 * largest;
    WorkerLimits limits = limits_;
    // The cache is paid for out of the caller's limit. If it uses up all of it, 1 is left and not
    // 0, which would mean no limit; with 1 byte the plan is refused.
    if (limits.memoryLimit != 0) limits.memoryLimit = limits.memoryLimit > cacheLimit_ ? limits.memoryLimit - cacheLimit_ : 1;
    RunResult plan;
    const uint64_t perWorker = workerMemory(digit, largest);
    planWorkers(limits, static_cast<int64_t>(std::max<std::size_t>(segments_.size(), 1)), perWorker, perWorker, plan);
    if (plan.status != RunStatus::ok) return plan;
    workers_ = plan.workers;
    plan_ = plan;
    return RunResult{};
}

// The offset must lie below indexedSize_. With segments starting at 0, 100 and 200, offset 150
// finds the one at 200 as the first beyond it, and the one before is index 1.
std::size_t SeekableReader::segmentAt(uint64_t offset) const {
    auto after = std::upper_bound(segments_.begin(), segments_.end(), offset,
                                  [](uint64_t value, const IndexedSegment& s) { return value < s.dataOffset; });
    return static_cast<std::size_t>(after - segments_.begin()) - 1;
}

// Puts the segment in flight unless it is cached or there already. The coded bytes are read here,
// before the job exists, so the source is not called from worker threads. A failed read becomes a
// job that returns the failure, which thus comes out of take() like a decoding's.
void SeekableReader::start(std::size_t index) {
    if (cache_.count(index) != 0 || inFlight_.count(index) != 0) return;
    const IndexedSegment& segment = segments_[index];
    auto coded = std::make_shared<std::vector<uint8_t>>();
    RunResult failed;
    try {
        coded->resize(static_cast<std::size_t>(segment.codedLength));
        std::size_t got = 0;
        const uint64_t at = static_cast<uint64_t>(segment.frameOffset) + kFrameHeaderBytes;
        if (!readExactly(at, coded->data(), coded->size(), got))
            failed = failureAt(RunStatus::readFailed, static_cast<int64_t>(at + got));
        else if (got < coded->size())
            failed = failureAt(RunStatus::unexpectedEnd, static_cast<int64_t>(at + got));
    } catch (const std::bad_alloc&) {
        failed = failureAt(RunStatus::outOfMemory, 0);
    }
    std::function<DecodedPtr()> job;
    if (failed.status != RunStatus::ok) {
        job = [failed] {
            auto decoded = std::make_shared<Decoded>();
            decoded->result = failed;
            return DecodedPtr(decoded);
        };
    } else {
        const std::atomic<bool>* abandoned = &abandoned_;
        job = [coded, segment, abandoned] {
            auto decoded = std::make_shared<Decoded>();
            try {
                decoded->result = restoreSegmentBytes(coded->data(), coded->size(), segment.digit, segment.length,
                                                      segment.checksum, segment.frameOffset, decoded->bytes,
                                                      ProgressHook{&checkAbandoned, const_cast<std::atomic<bool>*>(abandoned)});
            } catch (const std::bad_alloc&) {
                decoded->result = failureAt(RunStatus::outOfMemory, 0);
            }
            // The job may live on inside its future until it is taken, so the coded bytes are
            // freed now and not with it.
            std::vector<uint8_t>().swap(*coded);
            if (decoded->result.status != RunStatus::ok) std::vector<uint8_t>().swap(decoded->bytes);
            return DecodedPtr(decoded);
        };
    }
    std::future<DecodedPtr> future;
    if (workers_ > 1 && failed.status == RunStatus::ok) {
        try {
            future = std::async(std::launch::async, job);
        } catch (const std::system_error&) {
        }
    }
    // Reached with one worker, a failed read or no thread to be had: the job then runs inside
    // take(), on the calling thread.
    if (!future.valid()) future = std::async(std::launch::deferred, job);
    inFlight_.emplace(index, std::move(future));
    started_.push_back(index);
}

// The segment must be cached or in flight, so start() comes first. Waits for a decoding under way,
// or runs a deferred one. The shared pointer keeps the bytes alive for the caller even if the
// cache drops them. A failure is not cached, so a later read tries the segment again.
SeekableReader::DecodedPtr SeekableReader::take(std::size_t index) {
    auto cached = cache_.find(index);
    if (cached != cache_.end()) {
        recent_.splice(recent_.begin(), recent_, cached->second.place);
        return cached->second.decoded;
    }
    auto flying = inFlight_.find(index);
    DecodedPtr decoded = flying->second.get();
    inFlight_.erase(flying);
    started_.remove(index);
    if (decoded->result.status == RunStatus::ok) remember(index, decoded);
    return decoded;
}

// Evicts from the back of recent_, the least recently used end, until the newcomer fits. With a
// limit of 32 MiB and two segments of 16 held, a third of 16 pushes out one. A segment larger than
// the whole limit is not kept and evicts nothing.
void SeekableReader::remember(std::size_t index, const DecodedPtr& decoded) {
    const uint64_t size = decoded->bytes.size();
    if (size > cacheLimit_ || cache_.count(index) != 0) return;
    while (cached_ + size > cacheLimit_ && !recent_.empty()) {
        auto oldest = cache_.find(recent_.back());
        cached_ -= oldest->second.decoded->bytes.size();
        cache_.erase(oldest);
        recent_.pop_back();
    }
    recent_.push_front(index);
    cache_.emplace(index, Cached{decoded, recent_.begin()});
    cached_ += size;
}

void SeekableReader::makeRoom(std::size_t keepFrom, std::size_t keepTo) {
    // Segments read ahead wait in their worker's place until a read takes
    // them. Room goes first from those behind the range, then from the
    // farthest ahead of it; only then (a range that begins before segments
    // read ahead for an earlier read) from the range itself. What is taken
    // goes into the cache when it fits there, else it is dropped.
    while (static_cast<int>(inFlight_.size()) >= workers_) {
        std::size_t victim = inFlight_.begin()->first;
        if (victim >= keepFrom) {
            victim = inFlight_.rbegin()->first;
            if (victim <= keepTo) victim = started_.front();
        }
        take(victim);
    }
}

// Copies segment by segment in order, so on a failure got counts the good bytes already in data.
RunResult SeekableReader::read(uint64_t offset, uint8_t* data, std::size_t length, std::size_t& got) {
    got = 0;
    if (length == 0) return RunResult{};
    if (offset >= indexedSize_) return walkEnd_;
    // The length is cut to what is left before it is added, so the sum cannot overflow.
    const uint64_t end = offset + std::min<uint64_t>(length, indexedSize_ - offset);
    const std::size_t first = segmentAt(offset), last = segmentAt(end - 1);
    const bool sequential = offset == lastEnd_;
    // Stays so if this read fails, and the next one is then not taken for a continuation.
    lastEnd_ = UINT64_MAX;
    for (std::size_t i = first; i <= last; ++i) {
        if (cache_.count(i) == 0 && inFlight_.count(i) == 0) makeRoom(i, last);
        // Segment i is started whatever the number in flight, as take(i) below relies on it; the
        // rest of the range only fills free workers.
        for (std::size_t j = i; j <= last && (j == i || static_cast<int>(inFlight_.size()) < workers_); ++j) start(j);
        // Reading on from where the last read ended: the segments after this
        // range are decoded meanwhile, on the workers left.
        if (sequential && workers_ > 1)
            for (std::size_t j = last + 1; j < segments_.size() && static_cast<int>(inFlight_.size()) < workers_; ++j)
                start(j);
        DecodedPtr decoded = take(i);
        if (decoded->result.status != RunStatus::ok) return decoded->result;
        const IndexedSegment& segment = segments_[i];
        // With segments of 100 bytes, offset 150 and length 100, segment 1 gives 150 to 200,
        // copied from its byte 50, and segment 2 gives 200 to 250, from its byte 0.
        const uint64_t from = std::max(offset, segment.dataOffset), to = std::min(end, segment.dataOffset + segment.length);
        std::memcpy(data + got, decoded->bytes.data() + (from - segment.dataOffset), static_cast<std::size_t>(to - from));
        got += static_cast<std::size_t>(to - from);
    }
    lastEnd_ = end;
    // A read cut short by the end of the index returns its bytes together with the walk's outcome.
    // One that ends exactly there returns ok, and the next read gets that outcome.
    if (got < length && end == indexedSize_) return walkEnd_;
    return RunResult{};
}

}  // namespace zubrix::detail
