#include "archive/segmented.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "archive/ordered_jobs.h"
#include "archive/pipeline.h"
#include "toolkit/big_endian.h"
#include "toolkit/growing_buffer.h"
#include "toolkit/platform.h"

namespace zubrix::detail {

namespace {

// Segment buffers grow in chunks of this size, their pages mapped for them
// alone, so that they go back to the system when freed.
constexpr std::size_t kBufferChunk = std::size_t{1} << 20;

constexpr uint8_t kSignature[3] = {'k', 'Z', 's'};
constexpr int kVersion = 1;
constexpr std::size_t kHeaderBytes = kSegmentedHeaderBytes;  // signature, version, digit, segment size, check
constexpr std::size_t kFrameBytes = kFrameHeaderBytes;   // length, coded length, checksum, check
// The trailer, kTrailerBytes: zero, segment count, total size, archive checksum.
constexpr uint64_t kSmallestSegmentArchive = 14;  // header and one block header

// The check value that guards a header or a frame: the low 32 bits of the
// XXH3 hash of the bytes before it. A frame's seed chains it to its place:
// the segment's number (0 for the first) plus the previous segment's
// checksum, so that a segment dropped, repeated or moved fails its check
// before any of its bytes are written.
uint32_t checkValue(const uint8_t* p, std::size_t size, uint64_t seed = 0) {
    return static_cast<uint32_t>(XXH3_64bits_withSeed(p, size, seed));
}

// The longest archive of the single form that the encoder makes of
// `length` bytes (1 or more): the header, the 3-byte header of each full
// block of 524,288 bits and the 6-byte one of a last, shorter block, and
// 12 code bytes per byte. A block of n items has at most 1.5 n code bytes:
// with y the coder's state plus one, a coding step multiplies y by at most
// 4096 (a bit of probability 1/4096), a code byte moved out divides it by at
// most 256, and a block starts from the state 4096 and ends in one of 4096 or
// more, so 8 bits go out for every 12 that came in, at most. (Per item the
// encoder may move out 2 bytes; the surplus is paid back by the items after.)
uint64_t longestSegmentArchive(uint64_t length) {
    uint64_t bits = length * 8;
    uint64_t fullBlocks = bits / 524288;
    return 8 + 3 * fullBlocks + (bits % 524288 != 0 ? 6 : 0) + 12 * length;
}

// The archive on its way out, hashed as it goes for the trailer's checksum.
class HashedWriter {
public:
    explicit HashedWriter(ByteWriter& out) : out_(out), state_(XXH3_createState()) {}
    ~HashedWriter() { XXH3_freeState(state_); }
    HashedWriter(const HashedWriter&) = delete;
    HashedWriter& operator=(const HashedWriter&) = delete;

    bool created() const { return state_ != nullptr && XXH3_64bits_reset(state_) == XXH_OK; }
    void write(const uint8_t* data, std::size_t size) {
        XXH3_64bits_update(state_, data, size);
        out_.write(data, size);
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    ByteWriter& out_;
    XXH3_state_t* state_;
};

// The archive on its way in, hashed the same way.
class HashedReader {
public:
    explicit HashedReader(ByteReader& in) : in_(in), state_(XXH3_createState()) {}
    ~HashedReader() { XXH3_freeState(state_); }
    HashedReader(const HashedReader&) = delete;
    HashedReader& operator=(const HashedReader&) = delete;

    bool created() const { return state_ != nullptr && XXH3_64bits_reset(state_) == XXH_OK; }
    // Starts the hash of another archive with the bytes of its header, read
    // before.
    void restart(const uint8_t* header, std::size_t size) {
        XXH3_64bits_reset(state_);
        XXH3_64bits_update(state_, header, size);
    }
    // Reads exactly `size` bytes and hashes them; false when the input ends
    // first, lastRead() then saying how many it read.
    bool read(uint8_t* data, std::size_t size) {
        lastRead_ = in_.read(data, size);
        XXH3_64bits_update(state_, data, lastRead_);
        return lastRead_ == size;
    }
    std::size_t lastRead() const { return lastRead_; }
    // Reads `size` bytes into `data`, growing it as they come, so that a
    // length that lies costs no more memory than the input holds; throws
    // std::bad_alloc when it cannot grow.
    bool readGrowing(GrowingBuffer& data, uint64_t size) {
        while (data.size() < size) {
            std::size_t have = data.size();
            std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(size - have, std::max(have, kBufferChunk)));
            if (!data.makeRoom(step, kBufferChunk)) throw std::bad_alloc();
            std::size_t got = in_.read(data.end(), step);
            XXH3_64bits_update(state_, data.end(), got);
            data.added(got);
            if (got < step) return false;
        }
        return true;
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    ByteReader& in_;
    XXH3_state_t* state_;
    std::size_t lastRead_ = 0;
};

void encodeHeader(const SegmentedHeader& header, uint8_t* bytes) {
    std::copy(kSignature, kSignature + 3, bytes);
    bytes[3] = kVersion;
    bytes[4] = static_cast<uint8_t>(header.digit);
    putBig(bytes + 5, header.segmentSize, 8);
    putBig(bytes + 13, checkValue(bytes, 13), 4);
}

class ProgressTally;

// Progress of one segment, set by the worker that codes it. A segment coded
// on the calling thread passes it on to the tally at once. Once the run has
// given up, the worker's run loop is stopped at its next report.
struct SegmentProgress {
    std::atomic<int64_t> done{0};
    ProgressTally* relay = nullptr;
    int64_t start = 0;
    const std::atomic<bool>* abandoned = nullptr;

    ProgressHook hook() { return ProgressHook{&SegmentProgress::note, this}; }
    static RunStatus note(void* context, int64_t done, int64_t);
};

// Reports the bytes done over all segments to the caller, in steps of
// kProgressStep and always from the calling thread. When the caller's hook
// asks the run to end, status() says so from then on, and `abandoned` is
// set at once: the workers stop at their next step instead of finishing
// their segments while the calling thread waits for the oldest (a stop
// asked for while a 96 MiB segment was being coded took seconds).
class ProgressTally {
public:
    ProgressTally(const ProgressHook& hook, int64_t total, std::atomic<bool>& abandoned)
        : hook_(hook), abandoned_(abandoned), total_(total) {}

    // A segment coded on the calling thread reports through the tally directly.
    void attach(SegmentProgress& progress, bool onCallingThread) {
        progress.start = finished_;
        if (onCallingThread) progress.relay = this;
    }
    void finished(int64_t bytes) { finished_ += bytes; }
    // Sums the segments done and those on their way.
    template <class Piece>
    void tell(const std::deque<std::shared_ptr<Piece>>& inFlight) {
        if (hook_.report == nullptr) return;
        int64_t done = finished_;
        for (const auto& piece : inFlight) done += piece->progress.done.load(std::memory_order_relaxed);
        offer(done);
    }
    RunStatus offer(int64_t done) {
        done -= done % kProgressStep;
        if (hook_.report == nullptr || done <= reported_ || status_ != RunStatus::ok) return status_;
        reported_ = done;
        status_ = hook_.report(hook_.context, done, total_);
        if (status_ != RunStatus::ok) abandoned_ = true;
        return status_;
    }
    RunStatus status() const { return status_; }

private:
    const ProgressHook& hook_;
    std::atomic<bool>& abandoned_;
    RunStatus status_ = RunStatus::ok;
    int64_t total_;
    int64_t finished_ = 0;
    int64_t reported_ = 0;
};

RunStatus SegmentProgress::note(void* context, int64_t done, int64_t) {
    auto* self = static_cast<SegmentProgress*>(context);
    self->done.store(done, std::memory_order_relaxed);
    if (self->abandoned != nullptr && self->abandoned->load(std::memory_order_relaxed)) return RunStatus::stopped;
    return self->relay != nullptr ? self->relay->offer(self->start + done) : RunStatus::ok;
}

}  // namespace

namespace {

// What a run used: the plan, cut down to the segments there were, so that
// memory is said to have limited the workers only where it did.
void noteWorkersUsed(const RunResult& plan, uint64_t segments, RunResult& result) {
    int most = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(segments, 1), plan.workersWanted));
    result.workersWanted = most;
    result.workers = std::min(plan.workers, most);
    result.memoryLimited = result.workers < result.workersWanted;
}

}  // namespace

RunResult readAnyArchiveHeader(ByteReader& in, AnyArchiveHeader& header) {
    auto refuse = [&in](RunStatus status) {
        return failureAt(in.failed() ? RunStatus::readFailed : status, in.position());
    };
    for (int expected : {'k', 'Z'})
        if (in.get() != expected) return refuse(RunStatus::notArchive);
    return readAnyArchiveHeaderAfter(in, in.get(), header);
}

RunResult readAnyArchiveHeaderAfter(ByteReader& in, int form, AnyArchiveHeader& header) {
    auto refuse = [&in](RunStatus status) {
        return failureAt(in.failed() ? RunStatus::readFailed : status, in.position());
    };
    const int64_t start = in.position() - 3;
    if (form == 'a') {
        header.form = ArchiveForm::single;
        return readArchiveHeaderAfterSignature(in, header.single);
    }
    if (form != 's') return refuse(RunStatus::notArchive);
    header.form = ArchiveForm::segmented;

    uint8_t bytes[kHeaderBytes] = {'k', 'Z', 's'};
    int version = in.get();
    if (version < 0) return refuse(RunStatus::unexpectedEnd);
    if (version != kVersion) return refuse(RunStatus::unsupportedVersion);
    bytes[3] = static_cast<uint8_t>(version);
    int digit = in.get();
    if (digit < 0) return refuse(RunStatus::unexpectedEnd);
    if (digit < '0' || digit > '9') return refuse(RunStatus::badMemoryOption);
    bytes[4] = static_cast<uint8_t>(digit);
    if (in.read(bytes + 5, kHeaderBytes - 5) != kHeaderBytes - 5) return refuse(RunStatus::unexpectedEnd);
    uint64_t segmentSize = getBig(bytes + 5, 8);
    if (getBig(bytes + 13, 4) != checkValue(bytes, 13) || segmentSize == 0 || segmentSize > kMaxSegmentSize)
        return failureAt(RunStatus::damagedArchive, start);
    header.segmented.digit = digit;
    header.segmented.segmentSize = segmentSize;
    return RunResult{};
}

namespace {

// A writer's bytes appended to a GrowingBuffer: a segment's coded or
// restored bytes.
class GrowingSink final : public ByteSink {
public:
    explicit GrowingSink(GrowingBuffer& buffer) : buffer_(buffer) {}
    bool take(const uint8_t* data, std::size_t size) override {
        if (!buffer_.makeRoom(size, kBufferChunk)) return false;
        std::memcpy(buffer_.end(), data, size);
        buffer_.added(size);
        return true;
    }

private:
    GrowingBuffer& buffer_;
};

// A writer's bytes appended to a vector.
class VectorSink final : public ByteSink {
public:
    explicit VectorSink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool take(const uint8_t* data, std::size_t size) override {
        bytes_.insert(bytes_.end(), data, data + size);
        return true;
    }

private:
    std::vector<uint8_t>& bytes_;
};

// A writer's bytes passed on to another sink and hashed on their way, as
// the frame's checksum is.
class HashingSink final : public ByteSink {
public:
    explicit HashingSink(ByteSink& sink) : sink_(sink), state_(XXH3_createState()) {}
    ~HashingSink() { XXH3_freeState(state_); }
    HashingSink(const HashingSink&) = delete;
    HashingSink& operator=(const HashingSink&) = delete;

    bool created() const { return state_ != nullptr && XXH3_64bits_reset(state_) == XXH_OK; }
    bool take(const uint8_t* data, std::size_t size) override {
        XXH3_64bits_update(state_, data, size);
        return sink_.take(data, size);
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    ByteSink& sink_;
    XXH3_state_t* state_;
};

// A failed write into memory is memory that could not be had.
RunResult memoryWritten(RunResult result) {
    if (result.status == RunStatus::writeFailed) result.status = RunStatus::outOfMemory;
    return result;
}

}  // namespace

RunResult compressSegment(const uint8_t* data, std::size_t size, int digit, GrowingBuffer& coded,
                          const ProgressHook& progress, int threads) {
    ByteReader in(data, size);
    // Mapped at once but touched only as the coded bytes come.
    if (!coded.makeRoom(size + size / 8 + 4096, kBufferChunk)) return failureAt(RunStatus::outOfMemory, 0);
    GrowingSink sink(coded);
    auto out = std::make_unique<ByteWriter>(sink);
    return memoryWritten(compressStream(in, *out, digit, static_cast<int64_t>(size), progress, threads));
}

namespace {

// One segment on its way through a compressing worker.
struct PackedSegment {
    GrowingBuffer data;
    GrowingBuffer coded;
    uint64_t length = 0;
    uint64_t checksum = 0;
    RunResult result;
    SegmentProgress progress;
};

// Reads up to `size` bytes; fewer only at the end of the input. remaining
// is what the input is expected to hold still, -1 when it is not known.
// Throws std::bad_alloc when the buffer cannot grow.
void readSegment(ByteReader& in, GrowingBuffer& data, uint64_t size, int64_t remaining) {
    // The buffer is mapped at its full size but touched only as it fills,
    // so a short input takes no more memory than it holds.
    uint64_t expected = remaining >= 0 ? std::min<uint64_t>(size, static_cast<uint64_t>(remaining) + 1) : size;
    if (!data.makeRoom(static_cast<std::size_t>(expected), kBufferChunk)) throw std::bad_alloc();
    while (data.size() < size) {
        std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(size - data.size(), kBufferChunk));
        if (!data.makeRoom(step, kBufferChunk)) throw std::bad_alloc();
        std::size_t got = in.read(data.end(), step);
        data.added(got);
        if (got < step) return;
    }
}

// The idle step of both run loops: while an input that arrives in pieces
// waits for more, the segments already done go out (all in flight when asked
// to drain). writeOldest writes the oldest segment; its failure is kept in
// `failed` for the loop to report.
template <typename Jobs, typename WriteOldest>
auto writeWhileIdle(Jobs& jobs, WriteOldest& writeOldest, ByteWriter& out, RunResult& failed) {
    return [&jobs, &writeOldest, &out, &failed](bool drain) {
        bool wrote = false;
        while (jobs.oldestDone() || (drain && !jobs.empty())) {
            failed = writeOldest();
            if (failed.status != RunStatus::ok) return false;
            wrote = true;
        }
        return !wrote || out.flush();
    };
}

}  // namespace

RunResult compressSegmented(ByteReader& in, ByteWriter& out, const SegmentedHeader& header, int64_t knownSize,
                            const WorkerLimits& limits, const ProgressHook& progress) {
    const uint64_t segmentSize = header.segmentSize;
    RunResult plan;
    int64_t segments = -1;
    uint64_t segmentBytes = segmentSize;
    if (knownSize >= 0) {
        segments = static_cast<int64_t>((static_cast<uint64_t>(knownSize) + segmentSize - 1) / segmentSize);
        segmentBytes = std::min<uint64_t>(segmentSize, static_cast<uint64_t>(knownSize));
    }
    const uint64_t perWorker = workerMemory(header.digit, segmentBytes);
    planWorkers(limits, segments, perWorker, knownSize >= 0 ? perWorker : modelMemory(header.digit), plan);
    if (plan.status != RunStatus::ok) return plan;
    // The threads the workers leave over go to their models: a file of few
    // segments is still coded by the pipelined compressor. The last segment
    // of an input of unknown length gets what the segments still being
    // coded leave, so that a pipe shorter than a segment is pipelined too.
    const int allowed = limits.threads > 0 ? limits.threads : usableCores();
    auto threadsOfModel = [&](int threads, int workers) {
        return modelThreadsThatFit(compressionThreads(std::max(threads, 1)), workers, perWorker);
    };
    const int modelThreads = threadsOfModel(allowed / std::max(plan.workers, 1), plan.workers);
    uint64_t segmentsRead = 0;
    // Set when the run gives up, so that the workers still coding stop soon.
    // Declared before the jobs, so that it outlives the workers that read it.
    std::atomic<bool> abandoned{false};
    auto finish = [&](RunResult result) {
        if (result.status != RunStatus::ok) abandoned = true;
        noteWorkersUsed(plan, segmentsRead, result);
        return result;
    };

    HashedWriter archive(out);
    if (!archive.created()) return finish(failureAt(RunStatus::outOfMemory, 0));
    uint8_t head[kHeaderBytes];
    encodeHeader(header, head);
    archive.write(head, sizeof head);

    OrderedJobs<std::shared_ptr<PackedSegment>> jobs(plan.workers);
    std::deque<std::shared_ptr<PackedSegment>> inFlight;
    ProgressTally tally(progress, knownSize, abandoned);
    uint64_t count = 0, total = 0, previousChecksum = 0;
    auto writeOldest = [&]() {
        std::shared_ptr<PackedSegment> piece = jobs.takeOldest([&] { tally.tell(inFlight); });
        inFlight.pop_front();
        if (piece->result.status != RunStatus::ok) return piece->result;
        if (tally.status() != RunStatus::ok) return failureAt(tally.status(), 0);
        uint8_t frame[kFrameBytes];
        putBig(frame, piece->length, 8);
        putBig(frame + 8, piece->coded.size(), 8);
        putBig(frame + 16, piece->checksum, 8);
        putBig(frame + 24, checkValue(frame, 24, count + previousChecksum), 4);
        previousChecksum = piece->checksum;
        archive.write(frame, sizeof frame);
        archive.write(piece->coded.data(), piece->coded.size());
        ++count;
        tally.finished(static_cast<int64_t>(piece->length));
        tally.tell(inFlight);
        return RunResult{};
    };
    RunResult failedWhileIdle;
    auto idle = writeWhileIdle(jobs, writeOldest, out, failedWhileIdle);
    IdleScope idleScope(in, makeIdleHook(idle));
    bool inputEnded = false;
    while (true) {
        if (!inputEnded && !jobs.full()) {
            auto piece = std::make_shared<PackedSegment>();
            readSegment(in, piece->data, segmentSize, knownSize < 0 ? -1 : knownSize - static_cast<int64_t>(total));
            if (failedWhileIdle.status != RunStatus::ok) return finish(failedWhileIdle);
            if (in.failed()) return finish(failureAt(RunStatus::readFailed, 0));
            inputEnded = piece->data.size() < segmentSize;
            if (piece->data.empty()) continue;
            int threads = modelThreads;
            if (inputEnded && knownSize < 0) {
                // The models of the segments in flight are mapped already:
                // the last one's threads need room beside its own alone.
                int left = allowed - static_cast<int>(inFlight.size()) * modelThreads;
                threads = std::max(modelThreads, threadsOfModel(left, 1));
            }
            piece->length = piece->data.size();
            total += piece->length;
            ++segmentsRead;
            tally.attach(piece->progress, plan.workers == 1);
            piece->progress.abandoned = &abandoned;
            inFlight.push_back(piece);
            jobs.add([piece, digit = header.digit, threads] {
                piece->result = compressSegment(piece->data.data(), piece->data.size(), digit, piece->coded,
                                                piece->progress.hook(), threads);
                piece->checksum = XXH3_64bits(piece->data.data(), piece->data.size());
                piece->data.release();
                return piece;
            });
            continue;
        }
        if (jobs.empty()) break;
        RunResult written = writeOldest();
        if (written.status != RunStatus::ok) return finish(written);
    }

    uint8_t trailer[kTrailerBytes] = {};
    putBig(trailer + 8, count, 8);
    putBig(trailer + 16, total, 8);
    archive.write(trailer, kTrailerBytes - 8);
    putBig(trailer + 24, archive.digest(), 8);
    out.write(trailer + 24, 8);
    if (!out.flush()) return finish(failureAt(RunStatus::writeFailed, 0));
    return finish(RunResult{});
}

namespace {

// One segment on its way through a decompressing worker.
struct UnpackedSegment {
    GrowingBuffer coded;  // empty for a segment restored straight from the input
    GrowingBuffer restored;
    uint64_t length = 0;
    uint64_t codedLength = 0;
    uint64_t checksum = 0;
    int64_t framePosition = 0;  // where its frame starts in the archive
    uint64_t memory = 0;        // what it is counted to hold until it is written
    RunResult result;
    SegmentProgress progress;
};

// Restores the segment whose coded bytes `in` reads.
void restoreSegment(UnpackedSegment& piece, int digit, ByteReader& in) {
    // Mapped at once but touched only as the bytes come.
    if (!piece.restored.makeRoom(static_cast<std::size_t>(piece.length), kBufferChunk)) {
        piece.result = failureAt(RunStatus::outOfMemory, 0);
        return;
    }
    GrowingSink sink(piece.restored);
    piece.result = restoreSegmentBytes(in, piece.codedLength, digit, piece.length, piece.checksum,
                                       piece.framePosition, sink, piece.progress.hook());
}

// A segment's coded bytes read from the archive as the decoder asks for
// them, a piece at a time, and no further than the frame's coded length.
class CodedSource final : public ByteSource {
public:
    CodedSource(HashedReader& archive, uint64_t length) : archive_(archive), left_(length) {}
    bool next(const uint8_t*& data, std::size_t& size, const IdleHook&) override {
        std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(left_, sizeof piece_));
        std::size_t got = wanted;
        if (!archive_.read(piece_, wanted)) {
            // The archive ends inside the frame: the rest is an end of input.
            got = archive_.lastRead();
            cut_ = true;
        }
        left_ = cut_ ? 0 : left_ - got;
        data = piece_;
        size = got;
        return true;
    }
    // The archive ended, or a read of it failed, before the coded length.
    bool cut() const { return cut_; }

private:
    HashedReader& archive_;
    uint64_t left_;
    bool cut_ = false;
    uint8_t piece_[1 << 16];
};

}  // namespace

RunResult restoreSegmentBytes(ByteReader& coded, uint64_t codedLength, int digit, uint64_t length, uint64_t checksum,
                              int64_t framePosition, ByteSink& restored, const ProgressHook& progress) {
    const int64_t codedPosition = framePosition + static_cast<int64_t>(kFrameBytes);
    ArchiveHeader inner;
    RunResult header = readArchiveHeader(coded, inner);
    if (header.status != RunStatus::ok || inner.digit != digit || static_cast<uint64_t>(inner.size) != length)
        return failureAt(RunStatus::damagedArchive, codedPosition);
    HashingSink hashed(restored);
    if (!hashed.created()) return failureAt(RunStatus::outOfMemory, 0);
    auto out = std::make_unique<ByteWriter>(hashed);
    RunResult result = memoryWritten(decompressStream(coded, *out, inner, progress));
    out.reset();
    if (result.status == RunStatus::archiveError)
        result.position += codedPosition;
    else if (result.status == RunStatus::ok && static_cast<uint64_t>(coded.position()) != codedLength)
        return bytesAfterArchive(codedPosition + coded.position());  // the blocks end before the coded length
    else if (result.status == RunStatus::ok && hashed.digest() != checksum)
        return failureAt(RunStatus::checksumMismatch, framePosition);
    return result;
}

RunResult restoreSegmentBytes(const uint8_t* coded, std::size_t codedSize, int digit, uint64_t length,
                              uint64_t checksum, int64_t framePosition, std::vector<uint8_t>& restored,
                              const ProgressHook& progress) {
    ByteReader in(coded, codedSize);
    restored.clear();
    restored.reserve(static_cast<std::size_t>(length));
    VectorSink sink(restored);
    return restoreSegmentBytes(in, codedSize, digit, length, checksum, framePosition, sink, progress);
}

RunResult decompressSegmented(ByteReader& in, ByteWriter& out, const SegmentedHeader& first,
                              const WorkerLimits& limits, const ProgressHook& progress, FollowingArchive* following) {
    RunResult plan;
    planWorkers(limits, -1, workerMemory(first.digit, first.segmentSize), modelMemory(first.digit), plan);
    if (plan.status != RunStatus::ok) return plan;
    // What the segments in flight may hold together: the plan's workers,
    // each a model and two segments' bytes, within the memory allowed; an
    // archive that follows with a larger digit or segment size raises it.
    const uint64_t allowed = memoryAllowed(limits);
    uint64_t budget = 0, held = 0;
    SegmentedHeader header = first;
    uint64_t count = 0, total = 0, previousChecksum = 0;
    uint64_t segmentsSeen = 0;  // in all the archives of the run
    // What was restored before a failure is passed on all the same.
    std::atomic<bool> abandoned{false};  // as when compressing
    auto finish = [&](RunResult result) {
        if (result.status != RunStatus::ok) {
            abandoned = true;
            out.flush();
        }
        noteWorkersUsed(plan, segmentsSeen, result);
        return result;
    };

    HashedReader archive(in);
    if (!archive.created()) return finish(failureAt(RunStatus::outOfMemory, 0));
    // A cut-off archive is reported as such, a failed read as itself.
    auto cut = [&in] { return failureAt(in.failed() ? RunStatus::readFailed : RunStatus::unexpectedEnd, in.position()); };

    OrderedJobs<std::shared_ptr<UnpackedSegment>> jobs(plan.workers);
    std::deque<std::shared_ptr<UnpackedSegment>> inFlight;
    ProgressTally tally(progress, -1, abandoned);
    // Writes the oldest segment once its checksum has matched.
    auto writeOldest = [&]() {
        std::shared_ptr<UnpackedSegment> piece = jobs.takeOldest([&] { tally.tell(inFlight); });
        inFlight.pop_front();
        held -= piece->memory;
        if (piece->result.status != RunStatus::ok) return piece->result;
        if (tally.status() != RunStatus::ok) return failureAt(tally.status(), 0);
        out.write(piece->restored.data(), piece->restored.size());
        tally.finished(static_cast<int64_t>(piece->length));
        tally.tell(inFlight);
        return RunResult{};
    };
    RunResult failedWhileIdle;
    auto idle = writeWhileIdle(jobs, writeOldest, out, failedWhileIdle);
    IdleScope idleScope(in, makeIdleHook(idle));
    // Segments read before a failure are restored and written first, and
    // the first failure in the archive's order is the one reported.
    auto drainThen = [&](RunResult failure) {
        if (failedWhileIdle.status != RunStatus::ok) return finish(failedWhileIdle);
        while (!jobs.empty()) {
            RunResult written = writeOldest();
            if (written.status != RunStatus::ok) return finish(written);
        }
        return finish(failure);
    };

    uint8_t frame[kTrailerBytes];
    // One archive after another, while they are of this form.
    for (bool more = true; more;) {
        uint8_t head[kHeaderBytes];
        encodeHeader(header, head);
        archive.restart(head, sizeof head);
        count = total = previousChecksum = 0;
        budget = std::max(budget, std::min(allowed, static_cast<uint64_t>(plan.workers) *
                                                        workerMemory(header.digit, header.segmentSize)));
        bool shortSeen = false;
        while (true) {
            int64_t framePosition = in.position();
            if (!archive.read(frame, 8)) return drainThen(cut());
            uint64_t length = getBig(frame, 8);
            if (length == 0) break;
            if (!archive.read(frame + 8, kFrameBytes - 8)) return drainThen(cut());
            uint64_t codedLength = getBig(frame + 8, 8);
            // Only a last segment may be short.
            if (getBig(frame + 24, 4) != checkValue(frame, 24, count + previousChecksum) || shortSeen ||
                length > header.segmentSize || codedLength < kSmallestSegmentArchive ||
                codedLength > longestSegmentArchive(length))
                return drainThen(failureAt(RunStatus::damagedArchive, framePosition));
            // The memory the segment takes, restored on the reading thread
            // straight from the input: its model and its restored bytes. When
            // even that does not fit, it is refused before its coded bytes are
            // read; otherwise the segments before it are written until it fits.
            const uint64_t least = modelMemory(header.digit) + length;
            if (least > budget) return drainThen(memoryRefusal(least, budget));
            while (!jobs.empty() && (jobs.full() || held + least > budget)) {
                RunResult written = writeOldest();
                if (written.status != RunStatus::ok) return finish(written);
            }
            auto piece = std::make_shared<UnpackedSegment>();
            piece->length = length;
            piece->codedLength = codedLength;
            piece->checksum = getBig(frame + 16, 8);
            previousChecksum = piece->checksum;
            piece->framePosition = framePosition;
            piece->progress.abandoned = &abandoned;
            // Its coded bytes are read into memory for a worker when they fit
            // beside the rest, which they do but for frames whose coded length
            // passes that of the segment by far, as no sound encoder's does
            // (a hostile frame may declare 12 times the segment's length).
            const bool buffered = held + least + codedLength <= budget;
            piece->memory = least + (buffered ? codedLength : 0);
            held += piece->memory;
            shortSeen = length < header.segmentSize;
            ++count;
            ++segmentsSeen;
            total += length;
            if (buffered) {
                if (!archive.readGrowing(piece->coded, codedLength) || failedWhileIdle.status != RunStatus::ok)
                    return drainThen(cut());
                tally.attach(piece->progress, plan.workers == 1);
                inFlight.push_back(piece);
                jobs.add([piece, digit = header.digit] {
                    ByteReader coded(piece->coded.data(), piece->coded.size());
                    restoreSegment(*piece, digit, coded);
                    piece->coded.release();
                    return piece;
                });
                continue;
            }
            // Otherwise the reading thread restores it as its bytes come, and
            // a segment that fails does so before the rest of them is read.
            auto source = std::make_unique<CodedSource>(archive, codedLength);
            ByteReader coded(*source);
            tally.attach(piece->progress, true);
            restoreSegment(*piece, header.digit, coded);
            if (source->cut() || failedWhileIdle.status != RunStatus::ok) return drainThen(cut());
            if (piece->result.status != RunStatus::ok) return drainThen(piece->result);
            inFlight.push_back(piece);
            jobs.addDone(piece);
        }

        int64_t trailerPosition = in.position() - 8;
        if (!archive.read(frame + 8, 16)) return drainThen(cut());
        uint64_t expectedChecksum = archive.digest();
        if (in.read(frame + 24, 8) != 8) return drainThen(cut());
        if (getBig(frame + 8, 8) != count || getBig(frame + 16, 8) != total)
            return drainThen(failureAt(RunStatus::damagedArchive, trailerPosition));
        if (getBig(frame + 24, 8) != expectedChecksum)
            return drainThen(failureAt(RunStatus::checksumMismatch, trailerPosition));
        if (following == nullptr) break;

        // Another archive of this form goes on in this run, its segments to the
        // same workers; any other is the caller's.
        following->position = in.position();
        int c = in.get();
        int form = c == 'k' && in.get() == 'Z' ? in.get() : -1;
        if (in.failed()) return drainThen(failureAt(RunStatus::readFailed, in.position()));
        more = form == 's';
        following->form = c < 0 ? -1 : form == 'a' ? 'a' : 0;
        if (more) {
            AnyArchiveHeader next;
            RunResult checked = readAnyArchiveHeaderAfter(in, form, next);
            if (checked.status != RunStatus::ok) return drainThen(checked);
            header = next.segmented;
        }
    }
    RunResult drained = drainThen(RunResult{});
    if (drained.status != RunStatus::ok) return drained;
    if (!out.flush()) return finish(failureAt(RunStatus::writeFailed, 0));
    return finish(RunResult{});
}

bool readFrameHeader(const uint8_t* bytes, uint64_t index, uint64_t previousChecksum, uint64_t segmentSize,
                     FrameHeader& frame) {
    frame.length = getBig(bytes, 8);
    frame.codedLength = getBig(bytes + 8, 8);
    frame.checksum = getBig(bytes + 16, 8);
    return getBig(bytes + 24, 4) == checkValue(bytes, 24, index + previousChecksum) && frame.length >= 1 &&
           frame.length <= segmentSize && frame.codedLength >= kSmallestSegmentArchive &&
           frame.codedLength <= longestSegmentArchive(frame.length);
}

}  // namespace zubrix::detail
