// Compressor and Decompressor: the pull loops of the archive forms run by a
// Handoff, which lends them the caller's buffers one call at a time.
#include <memory>

#include "api/result_conversion.h"
#include "archive/handoff.h"
#include "archive/members.h"
#include "archive/memory_plan.h"

namespace zubrix {

using namespace detail;

namespace {

// The final return serves a value outside the enumerators, which a cast can produce: it is treated
// as run.
Handoff::Action toAction(StreamAction action) {
    switch (action) {
        case StreamAction::run: return Handoff::Action::run;
        case StreamAction::flush: return Handoff::Action::flush;
        case StreamAction::finish: return Handoff::Action::finish;
    }
    return Handoff::Action::run;
}

}  // namespace

// What both directions share: the caller's progress, the loop's Handoff and
// the Result so far.
class IncrementalState {
public:
    // The bridge keeps a reference, so it must be given the member copy progress_ and not
    // callerProgress, which may be gone by the time the loop reports.
    explicit IncrementalState(const Progress& callerProgress) : progress_(callerProgress), bridge_(progress_) {}

    // Made once the options have passed their checks.
    void start(Handoff::Loop loop) { handoff_.reset(new Handoff(std::move(loop), bridge_.hook())); }
    // Leaves handoff_ null. That is sound only because a refused result_ is not ok, and code() and
    // ended() both test result_ before they touch the handoff.
    void refuse(const Result& failed) { result_ = failed; }

    // One turn of the loop over the unread input and the free output. The first failure is kept in
    // result_, and so is the final success; later calls return it without moving either buffer.
    Result code(InBuffer& input, OutBuffer& output, StreamAction action) {
        if (!result_.ok() || handoff_->ended()) return result_;
        if (handoff_->orphaned()) return result_ = failure(Status::forked);
        std::size_t consumed = 0, produced = 0;
        bool started = handoff_->code(input.data + input.pos, input.size - input.pos, output.data + output.pos,
                                      output.size - output.pos, toAction(action), consumed, produced);
        // Both positions advance before the outcome is looked at, so the caller's buffers show
        // what this call used even when it ends the stream with an error.
        input.pos += consumed;
        output.pos += produced;
        if (!started) return result_ = failure(Status::outOfMemory);
        // Until the loop ends, result_ stays a plain ok without byte counts. They are filled in
        // here, once, from the loop's own reader and writer.
        if (handoff_->ended()) result_ = toResult(handoff_->result(), handoff_->reader(), &handoff_->writer(), digit);
        return result_;
    }
    // True only for a stream that ended well; after a failure it stays false, and result() tells
    // why.
    bool ended() const { return result_.ok() && handoff_ && handoff_->ended(); }
    const Result& result() const { return result_; }

    // Zero means unknown, which toResult() turns into a memoryDigit of -1.
    int digit = 0;  // the memory digit character once known
    ArchiveEnd end = ArchiveEnd::none;  // a Decompressor's, set by its loop as it ends

private:
    // The order of these members matters. They are destroyed in reverse, so handoff_, whose loop
    // holds a hook into bridge_, is let go first, and bridge_ before the progress_ it refers to.
    Progress progress_;
    ProgressBridge bridge_;
    std::unique_ptr<Handoff, Handoff::Discard> handoff_;
    Result result_;
};

Compressor::Compressor(int memoryDigit, const Options& options, const Progress& progress)
    : state_(std::make_unique<IncrementalState>(progress)) {
    SegmentedHeader header;
    if (!isMemoryDigit(memoryDigit)) {
        state_->refuse(failure(Status::badMemoryOption));
        return;
    }
    if (!segmentedHeader(options, memoryDigit, header)) {
        state_->refuse(failure(Status::badSegmentSize));
        return;
    }
    state_->digit = header.digit;
    // Refused at once when not even one worker's model fits, as the other
    // functions refuse before they write.
    RunResult plan;
    planWorkers(toLimits(options), -1, workerMemory(header.digit, header.segmentSize), modelMemory(header.digit), plan);
    if (plan.status != RunStatus::ok) {
        ByteReader none(nullptr, 0);
        state_->refuse(toResult(plan, none, nullptr, header.digit));
        return;
    }
    // The header and limits are captured by value because the loop outlives this constructor and
    // the caller's options.
    state_->start([header, limits = toLimits(options)](ByteReader& in, ByteWriter& out, const ProgressHook& hook) {
        return compressSegmented(in, out, header, -1, limits, hook);
    });
}

Decompressor::Decompressor(const Options& options, const Progress& progress, Archives archives)
    : state_(std::make_unique<IncrementalState>(progress)) {
    // These point into the heap-held state, not into the Decompressor, so they stay valid when the
    // Decompressor is moved.
    int* digit = &state_->digit;
    ArchiveEnd* end = &state_->end;
    Members members = archives == Archives::all ? Members::all : Members::one;
    state_->start([limits = toLimits(options), digit, end, members](ByteReader& in, ByteWriter& out,
                                                                    const ProgressHook& hook) {
        AnyArchiveHeader header;
        RunResult checked = readAnyArchiveHeader(in, header);
        // A header that fails leaves digit at 0 and end at none.
        if (checked.status != RunStatus::ok) return checked;
        bool single = header.form == ArchiveForm::single;
        *digit = single ? header.single.digit : header.segmented.digit;
        RunResult run = decompressArchives(in, out, header, limits, hook, members);
        // Flushed only after a good run, so that a failed flush cannot hide an earlier error.
        if (run.status == RunStatus::ok && !out.flush()) run.status = RunStatus::writeFailed;
        // Members::all has checked what follows each archive, to the end.
        *end = single && members == Members::one ? ArchiveEnd::unverified : ArchiveEnd::verified;
        return run;
    });
}

// Defaulted here because destroying or moving the state pointer needs the complete
// IncrementalState, which only this source file defines.
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Result Compressor::code(InBuffer& input, OutBuffer& output, StreamAction action) { return state_->code(input, output, action); }
bool Compressor::ended() const { return state_->ended(); }
const Result& Compressor::result() const { return state_->result(); }

Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;
Result Decompressor::code(InBuffer& input, OutBuffer& output, StreamAction action) {
    return state_->code(input, output, action);
}
bool Decompressor::ended() const { return state_->ended(); }
const Result& Decompressor::result() const { return state_->result(); }
// The loop sets end even when its run failed; asking ended() first keeps that value from showing
// after an error.
ArchiveEnd Decompressor::archiveEnd() const { return state_->ended() ? state_->end : ArchiveEnd::none; }

}  // namespace zubrix
