#include "archive/pipeline.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "archive/sequence.h"
#include "model/context_stage.h"
#include "model/map_stage.h"
#include "model/match_stage.h"
#include "model/mixer_stage.h"
#include "toolkit/platform.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

namespace {

// The context and match stages; the map stage with the mixer; refining
// with coding on the calling thread. On two threads the map stage joins
// the first and the mixer the last.
constexpr int kPayingThreads = 3;

// A batch is 512 bytes with the records of their 4,096 bits (121 KiB): small
// enough that the records are still in the shared cache when the next stage
// reads them. The ring holds 64 batches (7.9 MB, some 15 ms of work), so
// that a stage the scheduler holds up for a few milliseconds does not stall
// the others: on a machine busy with other work, 16 batches measured a
// quarter slower.
constexpr std::size_t kBatchBytes = 512;
constexpr int64_t kRingBatches = 64;
// A stage that has to sleep sleeps until 4 batches are ready for it.
constexpr int64_t kSlack = 3;

struct Batch {
    ContextStates states[8 * kBatchBytes];
    MatchInputs match[8 * kBatchBytes];
    MixerInputs inputs[8 * kBatchBytes];
    int16_t mixed[8 * kBatchBytes];
    uint8_t bytes[kBatchBytes];
    std::size_t count;  // 0 marks the end of the input
    bool endsRead;      // the last batch of one read of the input
    RunStatus end;      // with count 0: ok, or inputTooBig
};

class Pipeline {
public:
    explicit Pipeline(const StageFault& fault) : fault_(fault) {}
    ~Pipeline() {
        stop(RunStatus::ok);
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    bool create(int digit, int64_t measuredSize) {
        uint32_t modelSize = modelSizeForDigit(digit);
        return ring_.allocate(kRingBatches) && contexts_.create(modelSize, measuredSize) && maps_.create() &&
               match_.create(modelSize, measuredSize) && mixer_.create() && refine_.create();
    }

    // Starts the stages that run beside the calling thread, `threads` in all;
    // false when a thread cannot be had. The reading stage starts last, so
    // that nothing has been read when another thread cannot be had (the
    // stage started before it then waits for input, and stop() ends it).
    bool start(int threads, ByteReader& in, uint8_t* chunk, std::size_t got) {
        apart_ = threads >= 3;
        try {
            if (apart_) threads_[1] = std::thread([=] { mapAndMix(); });
            threads_[0] = std::thread([=, &in] { readAndPredict(in, chunk, got); });
        } catch (const std::system_error&) {
            stop(RunStatus::ok);
            return false;
        }
        return true;
    }

    RunResult code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total);

private:
    void readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got);
    void mapAndMix();

    // The first touches of the large tables' pages cost more than the work
    // on them at the high digits, and they would all fall to stage 0, the
    // one that touches them; the threads that wait for it take them over.
    void populate(int part, int parts) {
        contexts_.populate(part, parts);
        match_.populate(part, parts);
    }

    Batch& batch(int64_t n) { return ring_[static_cast<std::size_t>(n % kRingBatches)]; }

    // Stops every stage; the first status given is the run's.
    void stop(RunStatus status) {
        {
            std::lock_guard<std::mutex> lock(failureMutex_);
            if (!stopped_.load(std::memory_order_relaxed)) failure_ = status;
            stopped_.store(true, std::memory_order_seq_cst);
        }
        for (Sequence* sequence : {&predicted_, &mixed_, &coded_}) sequence->wake();
    }

    RunStatus failure() {
        std::lock_guard<std::mutex> lock(failureMutex_);
        return failure_;
    }

    bool injected(int stage, int64_t batch) const { return fault_.stage == stage && fault_.batch == batch; }

    const StageFault fault_;
    bool apart_ = false;  // the map stage and the mixer on a thread of their own
    ZeroedArray<Batch> ring_;
    // Each stage writes its state at every bit, and the stages of different
    // threads must not share a cache line (or the pair of lines that the
    // processor fetches together): lines passed to and fro at every bit cost
    // more than the work.
    alignas(128) ContextStage contexts_;
    alignas(128) MatchStage match_;
    alignas(128) MapStage maps_;
    alignas(128) MixerStage mixer_;
    alignas(128) RefineStage refine_;

    std::atomic<bool> stopped_{false};
    std::mutex failureMutex_;
    RunStatus failure_ = RunStatus::ok;
    // Each counts the batches a stage has finished; each has one waiter.
    alignas(128) Sequence predicted_{stopped_, kSlack};  // read, with the records of stage 0
    alignas(128) Sequence mixed_{stopped_, kSlack};      // mixed, on three threads
    alignas(128) Sequence coded_{stopped_, kSlack};      // coded, free for new input
    alignas(128) std::thread threads_[2];
};

// Stage 0: reads the input into the ring and makes the context and match
// records (and the map records, on two threads).
void Pipeline::readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got) {
    RunStatus end = RunStatus::ok;
    int64_t n = 0;
    try {
        while (got > 0) {
            for (std::size_t offset = 0; offset < got; offset += kBatchBytes) {
                if (!coded_.waitFor(n + 1 - kRingBatches)) return;
                if (injected(0, n)) return stop(RunStatus::outOfMemory);
                Batch& next = batch(n);
                next.count = std::min(kBatchBytes, got - offset);
                std::copy(chunk + offset, chunk + offset + next.count, next.bytes);
                std::size_t after = offset + next.count;
                next.endsRead = after == got;
                int following = after < got ? chunk[after] : -1;
                contexts_.inputsFor(next.bytes, next.count, following, next.states);
                match_.inputsFor(next.bytes, next.count, following, next.match);
                if (!apart_) maps_.inputsFor(next.bytes, next.count, next.states, next.match, next.inputs);
                predicted_.publish(++n);
            }
            if (in.position() > kMaxInputSize) {
                end = RunStatus::inputTooBig;
                break;
            }
            got = in.read(chunk, kProgressStep);
        }
    } catch (const std::bad_alloc&) {
        return stop(RunStatus::outOfMemory);
    }
    if (!coded_.waitFor(n + 1 - kRingBatches)) return;
    Batch& last = batch(n);
    last.count = 0;
    last.end = end;
    predicted_.publish(++n);
    predicted_.close();
}

// Stage 1, on three threads: the map records and the mixer of each batch.
void Pipeline::mapAndMix() {
    populate(0, 2);
    for (int64_t n = 0;; ++n) {
        if (!predicted_.waitFor(n + 1)) return;
        if (injected(1, n)) return stop(RunStatus::outOfMemory);
        Batch& next = batch(n);
        // Once published, the slot may be coded and refilled: nothing of it
        // is read after that.
        bool last = next.count == 0;
        if (!last) {
            maps_.inputsFor(next.bytes, next.count, next.states, next.match, next.inputs);
            mixer_.mixesFor(next.bytes, next.count, next.inputs, next.mixed);
        }
        mixed_.publish(n + 1);
        if (last) return mixed_.close();
    }
}

// Stage 2, on the calling thread: refining and coding (with the mixer, on
// two threads).
RunResult Pipeline::code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total) {
    RunResult result;
    int64_t done = 0;
    if (apart_)
        populate(1, 2);
    else
        populate(0, 1);
    Sequence& ready = apart_ ? mixed_ : predicted_;
    for (int64_t n = 0;; ++n) {
        if (!ready.waitFor(n + 1) || stopped_.load(std::memory_order_relaxed)) break;
        if (injected(2, n)) {
            stop(RunStatus::outOfMemory);
            break;
        }
        Batch& next = batch(n);
        if (next.count == 0) {
            result.status = next.end;
            return result;
        }
        if (!apart_) mixer_.mixesFor(next.bytes, next.count, next.inputs, next.mixed);
        encoder.encodeBytes(next.bytes, next.count, next.mixed, refine_);
        done += static_cast<int64_t>(next.count);
        bool endsRead = next.endsRead;
        coded_.publish(n + 1);  // the slot may be refilled from here on
        // Checked where the single-thread loop checks: after each read.
        if (!endsRead) continue;
        RunStatus status = out.failed() ? RunStatus::writeFailed : RunStatus::ok;
        if (status == RunStatus::ok && progress.report != nullptr && done % kProgressStep == 0)
            status = progress.report(progress.context, done, total);
        if (status != RunStatus::ok) {
            stop(status);
            break;
        }
    }
    // The input read ahead of the coding does not count as consumed.
    result.status = failure();
    result.consumed = done;
    return result;
}

}  // namespace

int compressionThreads(int requested) {
    int wanted = requested > 0 ? std::min(requested, kPayingThreads) : kPayingThreads;
    return std::min(wanted, usableCores());
}

std::optional<RunResult> compressPipelined(ByteReader& in, uint8_t* chunk, std::size_t got, BlockEncoder& encoder,
                                           const ByteWriter& out, int digit, int64_t measuredSize,
                                           const ProgressHook& progress, int threads, const StageFault& fault) {
    auto pipeline = std::make_unique<Pipeline>(fault);
    if (!pipeline->create(digit, measuredSize)) {
        RunResult result;
        result.status = RunStatus::outOfMemory;
        return result;
    }
    if (!pipeline->start(threads, in, chunk, got)) return std::nullopt;
    return pipeline->code(encoder, out, progress, measuredSize);
}

}  // namespace zubrix::detail
