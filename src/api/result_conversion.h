// The bridge between the public interface (zubrix/zubrix.h) and the run
// loops of archive/archive.h: turning a RunResult with its two byte streams
// into a public Result, and a public Progress into the loops' hook.
#pragma once

#include <new>

#include "archive/archive.h"
#include "archive/segmented.h"
#include "zubrix/zubrix.h"

namespace zubrix::detail {

// A failure before any coding began.
Result failure(Status status, Side side = Side::none, int systemError = 0);

// The outcome of a run over `in` and `out` (none yet while the header is
// checked); digit is the memory digit character, or 0 when it is not known.
Result toResult(const RunResult& run, const ByteReader& in, const ByteWriter* out, int digit);

// The run loops' hook for a caller's Progress: it stops the run when the
// stop flag is set, and turns an exception from the caller's report into
// reportFailed, so that none leaves the library. Lives as long as the run.
// finish() ends a run that succeeded with a report of done == total, unless
// the last one already said so: the loops report at whole steps only.
class ProgressBridge {
public:
    explicit ProgressBridge(const Progress& progress) : progress_(progress) {}
    ProgressBridge(const ProgressBridge&) = delete;
    ProgressBridge& operator=(const ProgressBridge&) = delete;

    // No hook at all when there is neither a report nor a stop flag.
    ProgressHook hook() {
        if (progress_.report == nullptr && progress_.stop == nullptr) return ProgressHook{};
        return ProgressHook{&ProgressBridge::step, this};
    }

    // The run's outcome after the last report; total is the uncompressed
    // bytes it coded.
    RunResult finish(const RunResult& run, int64_t total);

private:
    static RunStatus step(void* bridge, int64_t done, int64_t total);
    RunStatus report(int64_t done, int64_t total);

    const Progress& progress_;
    int64_t lastDone_ = -1;
    int64_t lastTotal_ = -1;
};

// Runs a call, turning memory that could not be had (a buffer growing)
// into outOfMemory.
template <class Call>
Result guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return failure(Status::outOfMemory);
    }
}

inline bool isMemoryDigit(int memoryDigit) { return memoryDigit >= 0 && memoryDigit <= 9; }

inline WorkerLimits toLimits(const Options& options) { return WorkerLimits{options.threads, options.memoryLimit}; }

inline bool wantsSegmented(const Options& options) { return options.segmented || options.segmentSize != 0; }

// The segmented header for a digit 0..9 and the options' segment size;
// false when the size is out of range.
inline bool segmentedHeader(const Options& options, int memoryDigit, SegmentedHeader& header) {
    header.digit = '0' + memoryDigit;
    header.segmentSize = options.segmentSize != 0 ? options.segmentSize : kDefaultSegmentSize;
    return header.segmentSize <= kMaxSegmentSize;
}

}  // namespace zubrix::detail
