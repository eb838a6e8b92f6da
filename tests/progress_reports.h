// ProgressReports: records what a zubrix::Progress report function is
// given, for the tests of the public interface (it needs nothing else).
#pragma once

#include <cstdint>
#include <vector>

struct ProgressReports {
    std::vector<int64_t> done;
    std::vector<int64_t> totals;
    static void record(void* context, int64_t done, int64_t total) {
        auto* self = static_cast<ProgressReports*>(context);
        self->done.push_back(done);
        self->totals.push_back(total);
    }
};
