/*
 * Restores a run of archives by looping: decode one, find out what follows, read that header and
 * go round again. The two forms differ in who looks ahead: the segmented decoder reports what
 * follows through FollowingArchive, while after the single form the signature is read here.
 * ProgressAfter shifts each archive's reports by the output position reached before it.
 */
#include "archive/members.h"

#include "archive/memory_plan.h"

namespace zubrix::detail {

namespace {

// The caller's progress, counted on from the archives restored before.
struct ProgressAfter {
    const ProgressHook& caller;
    int64_t before = 0;

    ProgressHook hook() {
        if (caller.report == nullptr) return ProgressHook{};
        return ProgressHook{&ProgressAfter::report, this};
    }
    static RunStatus report(void* context, int64_t done, int64_t total) {
        auto* self = static_cast<ProgressAfter*>(context);
        // While nothing was written before, the total passes unchanged; later a negative one
        // becomes -1. With 100 bytes before, a report of 20 of 50 becomes 120 of 150.
        int64_t whole = self->before == 0 ? total : total < 0 ? -1 : self->before + total;
        return self->caller.report(self->caller.context, self->before + done, whole);
    }
};

}  // namespace

RunResult decompressArchives(ByteReader& in, ByteWriter& out, const AnyArchiveHeader& first,
                             const WorkerLimits& limits, const ProgressHook& progress, Members members) {
    AnyArchiveHeader header = first;
    ProgressAfter counted{progress};
    while (true) {
        FollowingArchive following;
        bool single = header.form == ArchiveForm::single;
        RunResult run = single ? planModel(limits, header.single.digit) : RunResult{};
        if (run.status != RunStatus::ok) return run;
        run = single ? decompressStream(in, out, header.single, counted.hook())
                     : decompressSegmented(in, out, header.segmented, limits, counted.hook(),
                                           members == Members::all ? &following : nullptr);
        if (run.status != RunStatus::ok || members == Members::one) return run;
        counted.before = out.position();

        // After the segmented form, its run has read what follows.
        int64_t next = following.position;
        int form = following.form;
        if (single) {
            next = in.position();
            int c = in.get();
            int third = c == 'k' && in.get() == 'Z' ? in.get() : -1;
            // Becomes -1 when no byte follows, the third letter for a signature, and 0 for
            // anything else, such as a lone 'k'. The failure check comes before -1 is taken as the
            // end.
            form = c < 0 ? -1 : third == 'a' || third == 's' ? third : 0;
            if (in.failed()) {
                run.status = RunStatus::readFailed;
                return run;
            }
            // An empty archive of the single form counts its header alone.
            if (form == -1 && run.consumed >= 0) run.consumed = next - 6;
        }
        if (form == -1) return run;
        if (form != 'a' && form != 's') {
            if (single) return bytesAfterArchive(next);
            run.status = RunStatus::damagedArchive;
            run.position = next;
            return run;
        }
        // The signature is already consumed, so its third letter is passed along.
        RunResult checked = readAnyArchiveHeaderAfter(in, form, header);
        if (checked.status != RunStatus::ok) return checked;
    }
}

}  // namespace zubrix::detail
