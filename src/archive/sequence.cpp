/*
 * Waits first by polling the count without the mutex, then by registering a wake-up value and
 * sleeping on the condition variable that wake() signals.
 */
#include "archive/sequence.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zubrix::detail {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// A few microseconds: longer spins cost more processor time than the
// sleeps they save.
constexpr int kSpins = 50;

}  // namespace

bool Sequence::waitFor(int64_t target) {
    for (int i = 0; i < kSpins; ++i) {
        if (reached(target)) return true;
        if (stopped_.load(std::memory_order_relaxed)) return false;
        relax();
    }
    // With target 5 and slack 3, publish(7) leaves the sleeper alone and publish(8) wakes it;
    // after close(), 5 is enough.
    int64_t wakeAt = target + slack_;
    wakeAt_.store(wakeAt, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        woken_.wait(lock, [&] {
            constexpr auto order = std::memory_order_seq_cst;
            return reached(wakeAt, order) || (closed_.load(order) && reached(target, order)) || stopped_.load(order);
        });
    }
    wakeAt_.store(kNobody, std::memory_order_seq_cst);
    return reached(target) && !stopped_.load(std::memory_order_relaxed);
}

void Sequence::wake() {
    // Without the mutex, the notification could fall between a waiter's check of its condition and
    // its sleep, and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    woken_.notify_all();
}

}  // namespace zubrix::detail
