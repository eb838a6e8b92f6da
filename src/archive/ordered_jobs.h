// OrderedJobs: runs jobs on threads of their own, at most `limit` at once,
// and hands their outcomes back in the order the jobs were added. With a
// limit of 1, or when no thread can be had, a job runs on the calling thread
// when its outcome is taken, so a single worker starts no thread at all.
// The destructor waits for the jobs still running; those not yet started
// never run.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <system_error>

namespace zubrix::detail {

template <class Outcome>
class OrderedJobs {
public:
    explicit OrderedJobs(int limit) : limit_(limit) {}

    bool full() const { return static_cast<int>(pending_.size()) >= limit_; }
    bool empty() const { return pending_.empty(); }
    // The oldest job's outcome can be taken without waiting for another
    // thread: it is done, or it is to run on the calling thread.
    bool oldestDone() const {
        return !pending_.empty() && pending_.front().wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
    }

    template <class Job>
    void add(Job job) {
        // Shared, so that the job is still whole when no thread could be made.
        auto shared = std::make_shared<Job>(std::move(job));
        auto run = [shared] { return (*shared)(); };
        if (limit_ > 1) {
            try {
                pending_.push_back(std::async(std::launch::async, run));
                return;
            } catch (const std::system_error&) {
            }
        }
        pending_.push_back(std::async(std::launch::deferred, run));
    }

    // An outcome had already, handed back in its turn like a job's.
    void addDone(Outcome outcome) {
        std::promise<Outcome> done;
        done.set_value(std::move(outcome));
        pending_.push_back(done.get_future());
    }

    // The oldest job's outcome. While it is still running, whileWaiting()
    // is called on the calling thread every tenth of a second.
    template <class Idle>
    Outcome takeOldest(Idle whileWaiting) {
        std::future<Outcome>& oldest = pending_.front();
        while (oldest.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) whileWaiting();
        Outcome outcome = oldest.get();
        pending_.pop_front();
        return outcome;
    }

private:
    int limit_;
    std::deque<std::future<Outcome>> pending_;
};

}  // namespace zubrix::detail
