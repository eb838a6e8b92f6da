// Handoff: runs a pull loop (one that reads a ByteReader to the end of what
// it needs and writes a ByteWriter) for a caller that holds its input in
// pieces and offers room for the output in pieces, as an incremental
// interface does. The loop runs on a thread of its own, in turn with the
// caller: code() hands it the caller's buffers and waits until the loop
// needs more input than they hold, more room than they offer, or has ended.
// So the loop keeps its whole state (a decoder inside a block, segments in
// flight) from one call to the next, and never waits for input: while the
// caller is away it is parked. The reader reads the caller's bytes where
// they lie, so what the loop leaves unread is known to the byte.
//
// The loop's reader and writer work on its thread only, its progress
// reports reach the caller's hook on the caller's thread, and the caller's
// bytes are touched only during code(). A Handoff destroyed while its loop
// is parked ends the input there and fails its writes, and waits for it.
//
// In a child forked after the loop's thread started, that thread is in the
// parent alone (and so are the loop's workers, with whatever locks they held
// at the fork): the Handoff is orphaned(), code() may not be called, and
// Discard leaves it untouched, as joining its thread or destroying its
// condition variable, which the absent thread waits on, would wait for ever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "archive/archive.h"

namespace zubrix::detail {

class Handoff final : private ByteSource, private ByteSink {
public:
    using Loop = std::function<RunResult(ByteReader& in, ByteWriter& out, const ProgressHook& progress)>;
    enum class Action { run, flush, finish };

    // progress, when it has a report, is called from code() on its thread.
    Handoff(Loop loop, const ProgressHook& progress);
    ~Handoff();
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // The deleter of a Handoff in a unique_ptr: deletes it unless orphaned.
    struct Discard {
        void operator()(Handoff* handoff) const;
    };

    // Lets the loop read in[0 .. inSize) and write out[0 .. outSize) until
    // it parks or ends; consumed and produced say how far it got. run
    // parks the loop when the input is used up (after its IdleHook, not
    // draining); flush drains the IdleHook first; finish ends the input
    // when it is used up. false when no thread could be started.
    bool code(const uint8_t* in, std::size_t inSize, uint8_t* out, std::size_t outSize, Action action,
              std::size_t& consumed, std::size_t& produced);

    bool ended() const { return ended_; }
    // Its loop's thread was started in a process that this one was forked from.
    bool orphaned() const;
    // After the end: the loop's outcome, reader and writer.
    const RunResult& result() const { return result_; }
    const ByteReader& reader() const { return reader_; }
    const ByteWriter& writer() const { return writer_; }

private:
    enum class Wait { nothing, input, room, report };

    bool next(const uint8_t*& data, std::size_t& size, const IdleHook& idle) override;
    bool take(const uint8_t* data, std::size_t size) override;
    static RunStatus relay(void* context, int64_t done, int64_t total);
    // On the loop's thread, with the lock held: parks until the caller's
    // next turn; false when the Handoff is going away.
    bool park(std::unique_lock<std::mutex>& lock, Wait reason);
    void runLoop();

    Loop loop_;
    ProgressHook progress_;
    ByteReader reader_{static_cast<ByteSource&>(*this)};
    ByteWriter writer_{static_cast<ByteSink&>(*this)};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable turn_;
    bool loopsTurn_ = false;
    bool started_ = false;
    uint64_t generation_ = 0;  // forkGeneration() when the thread started
    bool ended_ = false;
    bool abandoned_ = false;
    Wait waiting_ = Wait::nothing;
    Action action_ = Action::run;
    // The caller's input while the reader has not been lent it.
    const uint8_t* input_ = nullptr;
    std::size_t inputSize_ = 0;
    bool lent_ = false;
    uint8_t* output_ = nullptr;
    std::size_t outputSize_ = 0;
    std::size_t produced_ = 0;
    int64_t reportDone_ = 0, reportTotal_ = 0;
    RunStatus reportStatus_ = RunStatus::ok;
    RunResult result_;
};

}  // namespace zubrix::detail
