#include "archive/segmented.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "archive/ordered_jobs.h"
#include "archive/pipeline.h"
#include "toolkit/platform.h"

namespace zubrix::detail {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSignature[3] = {'k', 'Z', 's'};
constexpr int kVersion = 1;
constexpr std::size_t kHeaderBytes = kSegmentedHeaderBytes;  // signature, version, digit, segment size, check
constexpr std::size_t kFrameBytes = kFrameHeaderBytes;   // length, coded length, checksum, check
// The trailer, kTrailerBytes: zero, segment count, total size, archive checksum.
constexpr uint64_t kSmallestSegmentArchive = 14;  // header and one block header

void putBig(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t getBig(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The check value that guards a header or a frame: the low 32 bits of the
// XXH3 hash of the bytes before it. A frame's seed chains it to its place:
// the segment's number (0 for the first) plus the previous segment's
// checksum, so that a segment dropped, repeated or moved fails its check
// before any of its bytes are written.
uint32_t checkValue(const uint8_t* p, std::size_t size, uint64_t seed = 0) {
    return static_cast<uint32_t>(XXH3_64bits_withSeed(p, size, seed));
}

// The longest archive of the single form that `length` bytes can give:
// the header, a block header per block and one more, two code bytes per bit.
uint64_t longestSegmentArchive(uint64_t length) {
    uint64_t blocks = length * 8 / 524288 + 1;
    return 8 + 6 * (blocks + 1) + 16 * length;
}

RunResult failureAt(RunStatus status, int64_t position) {
    RunResult result;
    result.status = status;
    result.position = position;
    return result;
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
    // Reads exactly `size` bytes and hashes them; false when the input ends first.
    bool read(uint8_t* data, std::size_t size) {
        std::size_t got = in_.read(data, size);
        XXH3_64bits_update(state_, data, got);
        return got == size;
    }
    // Reads `size` bytes onto the end of `data`, growing it as they come, so
    // that a length that lies costs no more memory than the input holds.
    bool readGrowing(Bytes& data, uint64_t size) {
        data.clear();
        data.reserve(static_cast<std::size_t>(std::min<uint64_t>(size, uint64_t{64} << 20)));
        while (data.size() < size) {
            std::size_t have = data.size();
            std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(size - have, std::max<std::size_t>(have, 1 << 20)));
            data.resize(have + step);
            if (!read(data.data() + have, step)) return false;
        }
        return true;
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    ByteReader& in_;
    XXH3_state_t* state_;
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

RunResult compressSegment(const uint8_t* data, std::size_t size, int digit, Bytes& coded,
                          const ProgressHook& progress, int threads) {
    ByteReader in(data, size);
    coded.reserve(size + size / 8 + 4096);
    auto out = std::make_unique<ByteWriter>(coded);
    return compressStream(in, *out, digit, static_cast<int64_t>(size), progress, threads);
}

namespace {

// One segment on its way through a compressing worker.
struct PackedSegment {
    Bytes data;
    Bytes coded;
    uint64_t length = 0;
    uint64_t checksum = 0;
    RunResult result;
    SegmentProgress progress;
};

// Reads up to `size` bytes; fewer only at the end of the input. remaining
// is what the input is expected to hold still, -1 when it is not known.
void readSegment(ByteReader& in, Bytes& data, uint64_t size, int64_t remaining) {
    // The buffer is reserved at its full size but touched only as it fills,
    // so a short input takes no more memory than it holds.
    uint64_t expected = remaining >= 0 ? std::min<uint64_t>(size, static_cast<uint64_t>(remaining) + 1) : size;
    data.reserve(static_cast<std::size_t>(expected));
    while (data.size() < size) {
        std::size_t have = data.size();
        std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(size - have, 1 << 20));
        data.resize(have + step);
        std::size_t got = in.read(data.data() + have, step);
        data.resize(have + got);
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
                Bytes().swap(piece->data);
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
    Bytes coded;
    Bytes restored;
    uint64_t length = 0;
    uint64_t checksum = 0;
    int64_t framePosition = 0;  // where its frame starts in the archive
    RunResult result;
    SegmentProgress progress;
};

void restoreSegment(UnpackedSegment& piece, int digit) {
    piece.result = restoreSegmentBytes(piece.coded.data(), piece.coded.size(), digit, piece.length, piece.checksum,
                                       piece.framePosition, piece.restored, piece.progress.hook());
    Bytes().swap(piece.coded);
}

}  // namespace

RunResult restoreSegmentBytes(const uint8_t* coded, std::size_t codedSize, int digit, uint64_t length,
                              uint64_t checksum, int64_t framePosition, Bytes& restored, const ProgressHook& progress) {
    const int64_t codedPosition = framePosition + static_cast<int64_t>(kFrameBytes);
    ByteReader in(coded, codedSize);
    ArchiveHeader inner;
    RunResult header = readArchiveHeader(in, inner);
    if (header.status != RunStatus::ok || inner.digit != digit || static_cast<uint64_t>(inner.size) != length)
        return failureAt(RunStatus::damagedArchive, codedPosition);
    restored.clear();
    restored.reserve(static_cast<std::size_t>(length));
    auto out = std::make_unique<ByteWriter>(restored);
    RunResult result = decompressStream(in, *out, inner, progress);
    out.reset();
    if (result.status == RunStatus::archiveError)
        result.position += codedPosition;
    else if (result.status == RunStatus::ok && XXH3_64bits(restored.data(), restored.size()) != checksum)
        return failureAt(RunStatus::checksumMismatch, framePosition);
    return result;
}

RunResult decompressSegmented(ByteReader& in, ByteWriter& out, const SegmentedHeader& first,
                              const WorkerLimits& limits, const ProgressHook& progress, FollowingArchive* following) {
    RunResult plan;
    planWorkers(limits, -1, workerMemory(first.digit, first.segmentSize), modelMemory(first.digit), plan);
    if (plan.status != RunStatus::ok) return plan;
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
            auto piece = std::make_shared<UnpackedSegment>();
            piece->length = length;
            piece->checksum = getBig(frame + 16, 8);
            previousChecksum = piece->checksum;
            piece->framePosition = framePosition;
            // A worker must be free before the coded bytes are read, so that no
            // more segments are held than there are workers.
            if (jobs.full()) {
                RunResult written = writeOldest();
                if (written.status != RunStatus::ok) return finish(written);
            }
            if (!archive.readGrowing(piece->coded, codedLength) || failedWhileIdle.status != RunStatus::ok)
                return drainThen(cut());
            shortSeen = length < header.segmentSize;
            ++count;
            ++segmentsSeen;
            total += length;
            tally.attach(piece->progress, plan.workers == 1);
            piece->progress.abandoned = &abandoned;
            inFlight.push_back(piece);
            jobs.add([piece, digit = header.digit] {
                restoreSegment(*piece, digit);
                return piece;
            });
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
