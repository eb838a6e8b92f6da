// Sequence: a count that one thread raises and others wait on, for handing
// batches along a pipeline. publish(n) makes everything the publisher wrote
// before it visible to a thread whose waitFor(n) has returned true; close()
// says that no more will come.
//
// A waiter spins for a short while (the batch it waits for is often nearly
// done), then sleeps until `slack` more than it needs are there, or the
// sequence is closed: each sleep and wake-up costs both threads some
// microseconds, and a waiter that takes its batches a few at a time sleeps
// that much less often. The ring it hands over must hold more than twice
// `slack` batches, so that waiting for the slack cannot hold up the stage it
// waits for.
//
// Every sequence of a run watches one stop flag: once it is set, waitFor()
// returns false, at once or after wake(), which whoever sets the flag calls
// on every sequence. A sequence has one waiter at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zubrix::detail {

class Sequence {
public:
    Sequence(const std::atomic<bool>& stopped, int64_t slack) : stopped_(stopped), slack_(slack) {}
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    void publish(int64_t value) {
        value_.store(value, std::memory_order_seq_cst);
        // The waiter notes what it waits for before it checks the value, and
        // this reads that after the store, all in one order (seq_cst): one
        // of the two sees the other.
        if (value >= wakeAt_.load(std::memory_order_seq_cst)) wake();
    }

    void close() {
        closed_.store(true, std::memory_order_seq_cst);
        wake();
    }

    // Waits until the value reaches `target`; false when the run stops first.
    bool waitFor(int64_t target);

    void wake();

private:
    bool reached(int64_t target, std::memory_order order = std::memory_order_acquire) const {
        return value_.load(order) >= target;
    }

    static constexpr int64_t kNobody = INT64_MAX;

    const std::atomic<bool>& stopped_;
    const int64_t slack_;
    std::atomic<int64_t> value_{0};
    std::atomic<int64_t> wakeAt_{kNobody};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace zubrix::detail
