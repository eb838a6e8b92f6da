#include "archive/handoff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "toolkit/platform.h"

namespace zubrix::detail {

void Handoff::Discard::operator()(Handoff* handoff) const {
    // What an orphaned Handoff holds is the parent's: the child's copy of
    // its memory goes when the child ends.
    if (!handoff->orphaned()) delete handoff;
}

bool Handoff::orphaned() const { return started_ && generation_ != forkGeneration(); }

Handoff::Handoff(Loop loop, const ProgressHook& progress) : loop_(std::move(loop)), progress_(progress) {}

// Setting abandoned_ together with loopsTurn_ wakes a parked loop and makes park() return false.
// The lock is released before the join, since the loop needs it to get out.
Handoff::~Handoff() {
    if (!started_) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        abandoned_ = true;
        loopsTurn_ = true;
        turn_.notify_all();
    }
    thread_.join();
}

bool Handoff::code(const uint8_t* in, std::size_t inSize, uint8_t* out, std::size_t outSize, Action action,
                   std::size_t& consumed, std::size_t& produced) {
    consumed = produced = 0;
    if (ended_) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    output_ = out;
    outputSize_ = outSize;
    produced_ = 0;
    action_ = action;
    // Parked in the middle of a write or a report, the reader still holds
    // bytes of the last call: they are the first of this one's.
    if (lent_) {
        reader_.relend(in, inSize);
    } else {
        input_ = in;
        inputSize_ = inSize;
    }
    loopsTurn_ = true;
    if (!started_) {
        generation_ = forkGeneration();
        try {
            thread_ = std::thread([this] { runLoop(); });
        } catch (const std::system_error&) {
            loopsTurn_ = false;
            return false;
        }
        started_ = true;
    }
    turn_.notify_all();
    while (true) {
        turn_.wait(lock, [this] { return !loopsTurn_; });
        if (waiting_ != Wait::report) break;
        lock.unlock();
        RunStatus status = progress_.report(progress_.context, reportDone_, reportTotal_);
        lock.lock();
        reportStatus_ = status;
        loopsTurn_ = true;
        turn_.notify_all();
    }
    consumed = inSize - (lent_ ? reader_.unread() : inputSize_);
    produced = produced_;
    output_ = nullptr;
    outputSize_ = 0;
    if (!lent_) inputSize_ = 0;
    return true;
}

void Handoff::runLoop() {
    ProgressHook hook;
    if (progress_.report != nullptr) hook = ProgressHook{&Handoff::relay, this};
    RunResult result;
    try {
        result = loop_(reader_, writer_, hook);
    } catch (const std::bad_alloc&) {
        // A buffer that could not grow; nothing may leave the thread.
        result.status = RunStatus::outOfMemory;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    result_ = result;
    ended_ = true;
    waiting_ = Wait::nothing;
    loopsTurn_ = false;
    turn_.notify_all();
}

bool Handoff::park(std::unique_lock<std::mutex>& lock, Wait reason) {
    if (abandoned_) return false;
    waiting_ = reason;
    loopsTurn_ = false;
    turn_.notify_all();
    turn_.wait(lock, [this] { return loopsTurn_; });
    waiting_ = Wait::nothing;
    return !abandoned_;
}

bool Handoff::next(const uint8_t*& data, std::size_t& size, const IdleHook& idle) {
    data = nullptr;
    size = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    lent_ = false;
    // A Handoff going away fails the input, so that the loop stops at once
    // instead of coding what it holds as if the input had ended.
    while (!abandoned_) {
        if (inputSize_ > 0) {
            data = input_;
            size = inputSize_;
            inputSize_ = 0;
            lent_ = true;
            return true;
        }
        if (action_ == Action::finish) return true;
        // What the loop has ready goes out before it waits for input.
        lock.unlock();
        // The lock is dropped because the hook and the flush may end in take() or relay(), which
        // lock mutex_ themselves.
        bool goOn = idle.call == nullptr || idle.call(idle.context, action_ == Action::flush);
        if (goOn && action_ == Action::flush) goOn = writer_.flush();
        lock.lock();
        if (!goOn) return true;
        // The caller may have had a turn during that unlocked work and brought new input.
        if (inputSize_ > 0) continue;
        if (!park(lock, Wait::input)) return false;
    }
    return false;
}

// With 10 bytes and room for 4, copies 4, parks, and copies the other 6 into the next call's
// buffer if they fit.
bool Handoff::take(const uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (size > 0) {
        if (abandoned_) return false;
        std::size_t room = outputSize_ - produced_;
        if (room == 0) {
            if (!park(lock, Wait::room)) return false;
            continue;
        }
        std::size_t step = std::min(room, size);
        std::memcpy(output_ + produced_, data, step);
        produced_ += step;
        data += step;
        size -= step;
    }
    return true;
}

RunStatus Handoff::relay(void* context, int64_t done, int64_t total) {
    auto* self = static_cast<Handoff*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->reportDone_ = done;
    self->reportTotal_ = total;
    if (!self->park(lock, Wait::report)) return RunStatus::stopped;
    return self->reportStatus_;
}

}  // namespace zubrix::detail
