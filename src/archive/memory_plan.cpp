/*
 * Turns the caller's limits and the process's headroom into a number of workers, or into a
 * refusal. planWorkers and planModel each take a fresh reading of the headroom and compare it with
 * an estimate built on modelMemory; a need must fit both the memory and the address space. Nothing
 * is reserved here, so an answer holds only for the moment of its reading.
 */
#include "archive/memory_plan.h"

#include <algorithm>

#include "toolkit/memory_limits.h"
#include "toolkit/platform.h"

namespace zubrix::detail {

namespace {

// The memory that may be taken: the caller's limit and the process's.
MemoryHeadroom headroomWithin(const WorkerLimits& limits) {
    MemoryHeadroom headroom = memoryHeadroom();
    // The caller's limit lowers the memory alone; the address space stays the process's own
    // figure.
    if (limits.memoryLimit != 0) headroom.memory = std::min(headroom.memory, limits.memoryLimit);
    return headroom;
}

RunResult refusal(uint64_t needed, const MemoryHeadroom& headroom) {
    RunResult result;
    result.status = RunStatus::memoryLimit;
    result.memoryNeeded = needed;
    result.memoryAllowed = std::min(headroom.memory, headroom.addressSpace);
    return result;
}

bool oneFits(uint64_t needed, const MemoryHeadroom& headroom) {
    return needed <= headroom.memory && needed <= headroom.addressSpace;
}

}  // namespace

uint64_t memoryAllowed(const WorkerLimits& limits) {
    MemoryHeadroom headroom = headroomWithin(limits);
    return std::min(headroom.memory, headroom.addressSpace);
}

RunResult memoryRefusal(uint64_t needed, uint64_t allowed) {
    RunResult result;
    result.status = RunStatus::memoryLimit;
    result.memoryNeeded = needed;
    result.memoryAllowed = allowed;
    return result;
}

uint64_t workerMemory(int digit, uint64_t segmentBytes) { return modelMemory(digit) + 2 * segmentBytes; }

// The size is widened before it is multiplied, as three times a 32-bit size can pass 32 bits. A
// model size of 1 MiB gives 3 + 4 = 7 MiB.
uint64_t modelMemory(int digit) { return 3 * uint64_t{modelSizeForDigit(digit)} + (uint64_t{4} << 20); }

void planWorkers(const WorkerLimits& limits, int64_t segments, uint64_t perWorker, uint64_t leastForOne,
                 RunResult& result) {
    int wanted = limits.threads > 0 ? limits.threads : usableCores();
    // An input of no segments still gets one worker; a count of -1 skips the cut.
    if (segments >= 0) wanted = static_cast<int>(std::min<int64_t>(wanted, std::max<int64_t>(segments, 1)));
    MemoryHeadroom headroom = headroomWithin(limits);
    result.workersWanted = wanted;
    if (!oneFits(leastForOne, headroom)) {
        RunResult refused = refusal(leastForOne, headroom);
        refused.workersWanted = wanted;
        result = refused;
        return;
    }
    // With 1000 MiB of memory, 300 MiB a worker and ample address space, 3 fit; if 8 were wanted,
    // workers is 3 and memoryLimited is set. A result of 0 is raised to 1, since leastForOne has
    // been found to fit.
    uint64_t fit = std::min(headroom.memory / perWorker, headroom.addressSpace / (perWorker + threadAddressSpace()));
    result.workers = static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(wanted)));
    result.memoryLimited = result.workers < wanted;
}

RunResult planModel(const WorkerLimits& limits, int digit) {
    MemoryHeadroom headroom = headroomWithin(limits);
    uint64_t needed = modelMemory(digit);
    return oneFits(needed, headroom) ? RunResult{} : refusal(needed, headroom);
}

int modelThreadsThatFit(int wanted, int workers, uint64_t perWorker) {
    uint64_t addressSpace = memoryHeadroom().addressSpace;
    if (wanted <= 1 || addressSpace == kNoLimit) return wanted;
    // A model's threads beyond the first, on top of the workers and their own threads.
    const uint64_t count = static_cast<uint64_t>(std::max(workers, 1)), thread = threadAddressSpace();
    // With 1000 units of address space, two workers of 300 and threads of 50, 700 are taken and
    // 150 are spare for each worker: three more threads, so four of 8 wanted.
    uint64_t taken = count * (perWorker + (count > 1 ? thread : 0));
    uint64_t spare = addressSpace > taken ? (addressSpace - taken) / count : 0;
    return 1 + static_cast<int>(std::min<uint64_t>(spare / thread, static_cast<uint64_t>(wanted - 1)));
}

}  // namespace zubrix::detail
