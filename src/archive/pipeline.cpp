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
#include "model/mixing_stage.h"
#include "toolkit/platform.h"
#include "toolkit/zeroed_array.h"

namespace zubrix::detail {

namespace {

// The context stage; the map and match stages; mixing with coding on the
// calling thread. On two threads the first three share one.
constexpr int kPayingThreads = 3;

// A batch is 512 bytes with the records of their 4,096 bits (112 KiB): small
// enough that the records are still in the shared cache when the next stage
// reads them. The ring holds 64 batches (7.4 MB, some 15 ms of work), so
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
               match_.create(modelSize, measuredSize) && mixing_.create();
    }

    // Starts the stages that run beside the calling thread, `threads` in all;
    // false when a thread cannot be had. The reading stage starts last, so
    // that nothing has been read when another thread cannot be had (the
    // stage started before it then waits for input, and stop() ends it).
    bool start(int threads, ByteReader& in, uint8_t* chunk, std::size_t got) {
        bool apart = threads >= 3;
        try {
            if (apart) threads_[1] = std::thread([=] { predictMapsAndMatches(); });
            threads_[0] = std::thread([=, &in] { readAndPredict(in, chunk, got, !apart); });
        } catch (const std::system_error&) {
            stop(RunStatus::ok);
            return false;
        }
        return true;
    }

    RunResult code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total);

private:
    void readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got, bool withTheRest);
    void predictMapsAndMatches();

    Batch& batch(int64_t n) { return ring_[static_cast<std::size_t>(n % kRingBatches)]; }

    // Stops every stage; the first status given is the run's.
    void stop(RunStatus status) {
        {
            std::lock_guard<std::mutex> lock(failureMutex_);
            if (!stopped_.load(std::memory_order_relaxed)) failure_ = status;
            stopped_.store(true, std::memory_order_seq_cst);
        }
        for (Sequence* sequence : {&filled_, &statesDone_, &inputsDone_, &coded_}) sequence->wake();
    }

    RunStatus failure() {
        std::lock_guard<std::mutex> lock(failureMutex_);
        return failure_;
    }

    bool injected(int stage, int64_t batch) const { return fault_.stage == stage && fault_.batch == batch; }

    const StageFault fault_;
    ZeroedArray<Batch> ring_;
    ContextStage contexts_;
    MapStage maps_;
    MatchStage match_;
    MixingStage mixing_;

    std::atomic<bool> stopped_{false};
    std::mutex failureMutex_;
    RunStatus failure_ = RunStatus::ok;
    // Each counts the batches a stage has finished; each has one waiter.
    Sequence filled_{stopped_, kSlack};        // input bytes copied in
    Sequence statesDone_{stopped_, kSlack};    // context states made
    Sequence inputsDone_{stopped_, kSlack};    // mixer inputs made
    Sequence coded_{stopped_, kSlack};         // coded, free for new input
    std::thread threads_[2];
};

// Stage 0: reads the input into the ring and makes the context states (and
// the map and match records, when no thread of their own makes them).
void Pipeline::readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got, bool withTheRest) {
    RunStatus end = RunStatus::ok;
    int64_t n = 0;
    auto publish = [&] {
        filled_.publish(n);
        statesDone_.publish(n);
        if (withTheRest) inputsDone_.publish(n);
    };
    try {
        while (got > 0) {
            for (std::size_t offset = 0; offset < got; offset += kBatchBytes) {
                if (!coded_.waitFor(n + 1 - kRingBatches)) return;
                if (injected(0, n)) return stop(RunStatus::outOfMemory);
                Batch& next = batch(n);
                next.count = std::min(kBatchBytes, got - offset);
                std::copy(chunk + offset, chunk + offset + next.count, next.bytes);
                filled_.publish(n + 1);
                std::size_t after = offset + next.count;
                next.endsRead = after == got;
                int following = after < got ? chunk[after] : -1;
                contexts_.inputsFor(next.bytes, next.count, following, next.states);
                if (withTheRest) {
                    match_.inputsFor(next.bytes, next.count, following, next.match);
                    maps_.inputsFor(next.bytes, next.count, next.states, next.match, next.inputs);
                }
                ++n;
                publish();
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
    ++n;
    publish();
    filled_.close();
    statesDone_.close();
    if (withTheRest) inputsDone_.close();
}

// Stage 1, on three threads: the map and match records of each batch.
void Pipeline::predictMapsAndMatches() {
    for (int64_t n = 0;; ++n) {
        if (!filled_.waitFor(n + 1)) return;
        if (injected(1, n)) return stop(RunStatus::outOfMemory);
        Batch& next = batch(n);
        if (next.count == 0) {
            inputsDone_.publish(n + 1);
            return inputsDone_.close();
        }
        // The match records need only the bytes; the states are made
        // meanwhile. The byte after the batch is not known yet, so its
        // prefetch is left out.
        match_.inputsFor(next.bytes, next.count, -1, next.match);
        if (!statesDone_.waitFor(n + 1)) return;
        maps_.inputsFor(next.bytes, next.count, next.states, next.match, next.inputs);
        inputsDone_.publish(n + 1);
    }
}

// Stage 2, on the calling thread: mixing, refining and coding.
RunResult Pipeline::code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total) {
    RunResult result;
    int64_t done = 0;
    for (int64_t n = 0;; ++n) {
        if (!inputsDone_.waitFor(n + 1) || stopped_.load(std::memory_order_relaxed)) break;
        if (injected(2, n)) {
            stop(RunStatus::outOfMemory);
            break;
        }
        const Batch& next = batch(n);
        if (next.count == 0) {
            result.status = next.end;
            return result;
        }
        encoder.encodeBytes(next.bytes, next.count, next.inputs, mixing_);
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
