// How many models a run may hold at once: the workers of the segmented form
// (each a model and its segment's buffers) or the one model of the single
// form, within the smallest of the caller's limit and what the process may
// still take (toolkit/memory_limits.h). One worker whenever one fits; when
// not even one does, the run is refused with memoryLimit before it writes.
#pragma once

#include <cstdint>

#include "archive/archive.h"

namespace zubrix::detail {

// What the caller allows: threads 0 means one per usable core; memoryLimit 0
// means no limit beyond what the process has.
struct WorkerLimits {
    int threads = 0;
    uint64_t memoryLimit = 0;
};

// Memory one worker needs: a model of the digit and two segment buffers.
uint64_t workerMemory(int digit, uint64_t segmentBytes);

// Memory the single form's model needs, its buffers included.
uint64_t modelMemory(int digit);

// Fills result.workers, workersWanted and memoryLimited: the threads allowed
// (at most one per segment when the count is known, -1 otherwise), cut down
// to what fits, each worker taking perWorker. Several workers run on threads
// of their own, each of which also takes threadAddressSpace() of the address
// space; a single worker runs on the calling thread. When not even
// `leastForOne` fits (perWorker when the segments' length is known, the
// model alone when their buffers grow only as the data comes: restoring,
// each segment is then checked as its frame comes), result.status
// is memoryLimit, with memoryNeeded and memoryAllowed. The runs report the
// same, cut down to the segments there turned out to be.
void planWorkers(const WorkerLimits& limits, int64_t segments, uint64_t perWorker, uint64_t leastForOne,
                 RunResult& result);

// The memory a run may take: the smallest of the caller's limit, the
// memory the process may still take and the room in its address space.
uint64_t memoryAllowed(const WorkerLimits& limits);

// The memoryLimit failure for `needed` bytes where `allowed` are allowed.
RunResult memoryRefusal(uint64_t needed, uint64_t allowed);

// The single form: memoryLimit, as above, when the model of the digit does
// not fit; ok otherwise.
RunResult planModel(const WorkerLimits& limits, int digit);

// The threads of `wanted` that a model may have when `workers` workers run
// at once: fewer where the address space has no room for more beside them.
int modelThreadsThatFit(int wanted, int workers, uint64_t perWorker);

}  // namespace zubrix::detail
