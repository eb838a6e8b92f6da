// The bridge between the public interface (zubrix/zubrix.h) and the run
// loops of archive/archive.h: turning a RunResult with its two byte streams
// into a public Result, and a public Progress into the loops' hook.
#pragma once

#include <new>

#include "archive/archive.h"
#include "zubrix/zubrix.h"

namespace zubrix {

// A failure before any coding began.
Result failure(Status status, Side side = Side::none, int systemError = 0);

// The outcome of a run over `in` and `out` (none yet while the header is
// checked); digit is the memory digit character, or 0 when it is not known.
Result toResult(const RunResult& run, const ByteReader& in, const ByteWriter* out, int digit);

inline ProgressHook toHook(const Progress& progress) { return ProgressHook{progress.report, progress.context}; }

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

}  // namespace zubrix
