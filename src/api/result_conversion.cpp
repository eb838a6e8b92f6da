/*
 * Translates between the run loops and the public interface in both directions. Outcomes go
 * outwards: toResult() folds a RunResult and the state of its streams into a Result, and message()
 * later words that Result, relying on the fields toResult() filled for each status. Progress goes
 * inwards: the loops call ProgressBridge::step(), which checks the stop flag and then calls the
 * caller's report, and finish() adds a closing report where one is due. The last functions give
 * memory figures for a digit and answer 0 for one out of range.
 */
#include "api/result_conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

#ifndef ZUBRIX_VERSION
#error "ZUBRIX_VERSION must be defined by the build"
#endif

namespace zubrix {
namespace detail {

namespace {
constexpr uint64_t kMiB = uint64_t{1} << 20;
}  // namespace

// The byte counts, digit and worker figures keep the defaults of a new Result, as no run has
// supplied them.
Result failure(Status status, Side side, int systemError) {
    Result result;
    result.status = status;
    result.side = side;
    result.systemError = systemError;
    return result;
}

Result toResult(const RunResult& run, const ByteReader& in, const ByteWriter* out, int digit) {
    Result result;
    // A consumed count of 0 or more comes from the run itself and wins over the reader's position;
    // a negative one means the run gave none.
    result.bytesIn = run.consumed >= 0 ? run.consumed : in.position();
    result.bytesOut = out != nullptr ? out->position() : 0;
    // The digit arrives as a character: '7' gives 7, while 0, for not known, gives -1.
    result.memoryDigit = digit != 0 ? digit - '0' : -1;
    result.workers = run.workers;
    result.workersWanted = run.workersWanted;
    result.memoryLimited = run.memoryLimited;
    // A failed read explains whatever went wrong after it, a header that
    // came out short among them.
    RunStatus status = run.status != RunStatus::ok && in.failed() ? RunStatus::readFailed : run.status;
    // Switches on the adjusted status, not run.status, so a header reported as notArchive after a
    // failed read arrives at readFailed and carries the reader's system error. An ok run needs no
    // case of its own work, as a new Result is already ok.
    switch (status) {
        case RunStatus::ok: break;
        case RunStatus::outOfMemory: result.status = Status::outOfMemory; break;
        case RunStatus::readFailed:
            result.status = Status::readFailed;
            result.side = Side::input;
            result.systemError = in.error();
            break;
        case RunStatus::writeFailed:
            result.status = Status::writeFailed;
            result.side = Side::output;
            result.systemError = out != nullptr ? out->error() : 0;
            break;
        case RunStatus::inputTooBig: result.status = Status::inputTooBig; break;
        case RunStatus::sizeUnfixable: result.status = Status::sizeChanged; break;
        case RunStatus::notArchive: result.status = Status::notArchive; break;
        case RunStatus::badMemoryOption: result.status = Status::badMemoryOption; break;
        case RunStatus::badFileSize: result.status = Status::badFileSize; break;
        case RunStatus::stopped: result.status = Status::stopped; break;
        case RunStatus::reportFailed: result.status = Status::reportFailed; break;
        // State, count and position are the three numbers message() prints for this status.
        case RunStatus::archiveError:
            result.status = Status::archiveError;
            result.state = run.state;
            result.count = run.count;
            result.position = run.position;
            break;
        case RunStatus::unsupportedVersion: result.status = Status::unsupportedVersion; break;
        case RunStatus::damagedArchive: result.status = Status::damagedArchive; break;
        case RunStatus::checksumMismatch: result.status = Status::checksumMismatch; break;
        case RunStatus::unexpectedEnd: result.status = Status::unexpectedEnd; break;
        case RunStatus::notSeekable: result.status = Status::notSeekable; break;
        // Here state and count carry megabytes instead. The need is rounded up and the allowance
        // down, so that a refusal never shows a need smaller than it is: needing 1048577 bytes
        // under a limit of 1048576 gives 2 against 1. Both are capped at the largest value their
        // field holds.
        case RunStatus::memoryLimit:
            result.status = Status::memoryLimit;
            result.state = static_cast<uint32_t>(std::min<uint64_t>((run.memoryNeeded + kMiB - 1) / kMiB, UINT32_MAX));
            result.count = static_cast<int32_t>(std::min<uint64_t>(run.memoryAllowed / kMiB, INT32_MAX));
            break;
    }
    // These three messages name a position too. Testing the adjusted status means that a failed
    // read, which replaces them, leaves position at its default.
    if (status == RunStatus::damagedArchive || status == RunStatus::checksumMismatch ||
        status == RunStatus::unexpectedEnd)
        result.position = run.position;
    return result;
}

// Static because the hook is a plain function with a context pointer, which is the bridge. The
// stop flag is tested first, so once it is seen set, the caller gets no further report from this
// step.
RunStatus ProgressBridge::step(void* bridge, int64_t done, int64_t total) {
    auto* self = static_cast<ProgressBridge*>(bridge);
    if (self->progress_.stop != nullptr && self->progress_.stop->load()) return RunStatus::stopped;
    return self->report(done, total);
}

RunStatus ProgressBridge::report(int64_t done, int64_t total) {
    // With only a stop flag given there is nothing to call, and lastDone_ and lastTotal_ keep
    // their -1.
    if (progress_.report == nullptr) return RunStatus::ok;
    // Remembered so that finish() can tell whether the closing report has already been made.
    lastDone_ = done;
    lastTotal_ = total;
    try {
        progress_.report(progress_.context, done, total);
    } catch (...) {
        return RunStatus::reportFailed;
    }
    return RunStatus::ok;
}

// If the last report was 90 of 100 and total is 100, one more report of 100 of 100 is made; if it
// already was 100 of 100, the run is returned unchanged. An empty input that was never reported
// still gets its 0 of 0, since the remembered values start at -1. It calls report() and not
// step(), so a stop flag set after the work is done does not undo a success, but a report that
// throws still turns it into reportFailed.
RunResult ProgressBridge::finish(const RunResult& run, int64_t total) {
    if (run.status != RunStatus::ok || (lastDone_ == total && lastTotal_ == total)) return run;
    RunResult finished = run;
    finished.status = report(total, total);
    return finished;
}

}  // namespace detail

namespace {

// An error number of 0 means that the system gave no cause, so the fallback text is used.
std::string systemText(int systemError, const char* otherwise) {
    // The same text as strerror(), without its shared buffer.
    return systemError != 0 ? std::generic_category().message(systemError) : otherwise;
}

std::string withPosition(const char* text, int64_t position) {
    return std::string(text) + " " + std::to_string(position);
}

}  // namespace

// The meaning of state and count depends on the status, so each case may read only what toResult()
// stored for it. The return after the switch serves values outside the enumerators.
std::string message(const Result& result) {
    switch (result.status) {
        case Status::ok: return "";
        case Status::openFailed: return systemText(result.systemError, "cannot open");
        case Status::readFailed: return systemText(result.systemError, "read error");
        case Status::writeFailed: return systemText(result.systemError, "write error");
        case Status::sameFile: return "input and output are the same file";
        case Status::inputTooBig: return "input file too big";
        case Status::sizeChanged: return "input changed size while it was compressed";
        case Status::notArchive: return "Not a zubrix file";
        case Status::badMemoryOption: return "Bad memory option (not 0..9)";
        case Status::badFileSize: return "Bad file size";
        case Status::outOfMemory: return "out of memory";
        case Status::badSegmentSize: return "Bad segment size (not 1..2147483646)";
        case Status::unsupportedVersion: return "Unsupported archive version";
        case Status::damagedArchive: return withPosition("Archive damaged at", result.position);
        case Status::checksumMismatch: return withPosition("Checksum mismatch at", result.position);
        case Status::unexpectedEnd: return withPosition("Unexpected end of archive at", result.position);
        case Status::stopped: return "stopped";
        case Status::reportFailed: return "the progress report failed";
        case Status::notSeekable: return "No random access (an archive of the single form, or an input that cannot seek)";
        case Status::forked: return "the stream was started before fork(): it cannot go on in this process";
        case Status::memoryLimit:
            // For digit 5, state 2, count 1 and workers wanted, this reads "digit 5 needs 2 MB a
            // worker; the memory limit allows 1 MB".
            return "digit " + std::to_string(result.memoryDigit) + " needs " + std::to_string(result.state) + " MB" +
                   (result.workersWanted > 0 ? " a worker" : "") + "; the memory limit allows " +
                   std::to_string(result.count) + " MB";
        case Status::archiveError: {
            // Large enough for the widest values: 8 hexadecimal digits, an 11-character count and
            // a 20-character position make 63 characters with the fixed text, plus the terminator.
            char text[96];
            std::snprintf(text, sizeof text, "Archive error: x=%X n=%d at %ld", result.state, result.count,
                          static_cast<long>(result.position));
            return text;
        }
    }
    return "";
}

const char* version() { return ZUBRIX_VERSION; }

// The public digit is a number, while the inner functions take its character, hence '0' +
// memoryDigit. The range check has to come first: 10 would otherwise become ':'.
uint64_t segmentMemory(int memoryDigit, uint64_t segmentSize) {
    return detail::isMemoryDigit(memoryDigit) ? detail::workerMemory('0' + memoryDigit, segmentSize) : 0;
}

// Gives the figure for the digit's model alone, where segmentMemory() also takes the segment size
// into account.
int memoryMB(int memoryDigit) {
    return detail::isMemoryDigit(memoryDigit) ? detail::memoryFigureMB(detail::modelSizeForDigit('0' + memoryDigit))
                                              : 0;
}

}  // namespace zubrix
