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

// The stages in their order. Thread 0 runs the first ones, up to a cut;
// on three threads, thread 1 the next ones, up to a second cut; the
// calling thread the rest, then refines and codes.
enum Stage { kContexts, kMatch, kMaps, kMixer, kStages };
struct Cuts {
    int first;
    int second;  // == first on two threads
};
constexpr int kPayingThreads = 3;

// Below digit 9: the context and match stages; the map stage with the mixer;
// the rest (on two threads, the map stage joins the first and the mixer the
// last). At digit 9 the slot table is a gigabyte and the context stage,
// waiting on main memory for ten lookups a byte, outweighs the others: both
// cuts move a stage earlier. Measured on the first 4 MiB of three corpus
// files, medians of 3: 4.73 against 6.04 s on three threads, 4.31 against
// 4.96 s on two cores; at digits 7 and 8 the two were alike, at 6 and below
// the earlier cuts slower. `digit` is the memory digit character.
Cuts cutsFor(int threads, int digit) {
    bool contextsOutweigh = digit == '9';
    if (threads >= 3) return contextsOutweigh ? Cuts{kMatch, kMixer} : Cuts{kMaps, kStages};
    return contextsOutweigh ? Cuts{kMaps, kMaps} : Cuts{kMixer, kMixer};
}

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
    int following;      // the byte after the last, or -1 when not read yet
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
        digit_ = digit;
        uint32_t modelSize = modelSizeForDigit(digit);
        return ring_.allocate(kRingBatches) && contexts_.create(modelSize, measuredSize) && maps_.create() &&
               match_.create(modelSize, measuredSize) && mixer_.create() && refine_.create();
    }

    // Starts the stages that run beside the calling thread, `threads` in all;
    // false when a thread cannot be had. The reading stage starts last, so
    // that nothing has been read when another thread cannot be had (the
    // stage started before it then waits for input, and stop() ends it).
    bool start(int threads, ByteReader& in, uint8_t* chunk, std::size_t got) {
        cuts_ = cutsFor(threads, digit_);
        try {
            if (apart()) threads_[1] = std::thread([=] { runMiddleStages(); });
            threads_[0] = std::thread([=, &in] { readAndPredict(in, chunk, got); });
        } catch (const std::system_error&) {
            stop(RunStatus::ok);
            return false;
        }
        return true;
    }

    RunResult code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total);

private:
    // Runs the stages from..to-1 over one batch.
    void runStages(int from, int to, Batch& batch) {
        auto runs = [&](int stage) { return from <= stage && stage < to; };
        if (runs(kContexts)) contexts_.inputsFor(batch.bytes, batch.count, batch.following, batch.states);
        if (runs(kMatch)) match_.inputsFor(batch.bytes, batch.count, batch.following, batch.match);
        if (runs(kMaps)) maps_.inputsFor(batch.bytes, batch.count, batch.states, batch.match, batch.inputs);
        if (runs(kMixer)) mixer_.mixesFor(batch.bytes, batch.count, batch.inputs, batch.mixed);
    }
    void readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got);
    void runMiddleStages();

    // The first touches of the large tables' pages cost more than the work
    // on them at the high digits, and they would all fall to thread 0, the
    // one that touches them. Each thread takes a slice before its stages
    // instead, so that they are paid for on all threads at once: on the
    // first 4 MiB of three corpus files, medians of 3, digit 9 took 4.52
    // against 4.82 s on two cores and 3.13 against 3.26 s on three, where
    // thread 0 had left them to the others.
    void populate(int thread) {
        contexts_.populate(thread, threadCount());
        match_.populate(thread, threadCount());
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

    // Three threads: the middle stages on one of their own.
    bool apart() const { return cuts_.first != cuts_.second; }
    int threadCount() const { return apart() ? 3 : 2; }

    bool injected(int stage, int64_t batch) const { return fault_.stage == stage && fault_.batch == batch; }

    const StageFault fault_;
    int digit_ = '0';
    Cuts cuts_{};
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
    alignas(128) Sequence predicted_{stopped_, kSlack};  // read, through thread 0's stages
    alignas(128) Sequence mixed_{stopped_, kSlack};      // through thread 1's, on three threads
    alignas(128) Sequence coded_{stopped_, kSlack};      // coded, free for new input
    alignas(128) std::thread threads_[2];
};

// Thread 0: reads the input into the ring and runs the first stages.
void Pipeline::readAndPredict(ByteReader& in, uint8_t* chunk, std::size_t got) {
    RunStatus end = RunStatus::ok;
    int64_t n = 0;
    populate(0);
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
                next.following = after < got ? chunk[after] : -1;
                runStages(kContexts, cuts_.first, next);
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

// Thread 1, on three threads: the middle stages.
void Pipeline::runMiddleStages() {
    populate(1);
    for (int64_t n = 0;; ++n) {
        if (!predicted_.waitFor(n + 1)) return;
        if (injected(1, n)) return stop(RunStatus::outOfMemory);
        Batch& next = batch(n);
        // Once published, the slot may be coded and refilled: nothing of it
        // is read after that.
        bool last = next.count == 0;
        if (!last) runStages(cuts_.first, cuts_.second, next);
        mixed_.publish(n + 1);
        if (last) return mixed_.close();
    }
}

// The calling thread: the last stages, refining and coding.
RunResult Pipeline::code(BlockEncoder& encoder, const ByteWriter& out, const ProgressHook& progress, int64_t total) {
    RunResult result;
    int64_t done = 0;
    populate(threadCount() - 1);  // the calling thread's slice is the last
    Sequence& ready = apart() ? mixed_ : predicted_;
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
        runStages(cuts_.second, kStages, next);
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
