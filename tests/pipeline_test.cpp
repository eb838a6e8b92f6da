// The compressor on several threads: the archive of the single-thread loop
// on every thread count, and every failure reported as that loop reports it,
// without a hang. Also run under ThreadSanitizer (tests/run).
#include <gtest/gtest.h>

#include <stdexcept>
#include <streambuf>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/pipeline.h"
#include "test_support.h"

namespace zubrix::detail {
namespace {

using test::Bytes;

struct Outcome {
    RunResult result;
    Bytes archive;
    int64_t consumed = 0;
};

Outcome compressOn(int threads, ByteReader& in, int64_t measuredSize, const StageFault& fault = {},
                   const ProgressHook& progress = {}, char digit = '0') {
    Outcome run;
    ByteWriter out(run.archive);
    run.result = compressStream(in, out, digit, measuredSize, progress, threads, fault);
    out.flush();
    run.consumed = in.position();
    return run;
}

Outcome compressOn(int threads, const Bytes& input, const StageFault& fault = {}, char digit = '0') {
    ByteReader in(input.data(), input.size());
    return compressOn(threads, in, static_cast<int64_t>(input.size()), fault, {}, digit);
}

// Sizes around a batch (512 bytes), a read chunk and a block (65,536 bytes):
// the stages must hand over every bit across every edge.
TEST(Pipeline, WritesTheSingleThreadArchiveOnEveryThreadCount) {
    Bytes text = test::englishText(140000, 3);
    Bytes records = test::binaryRecords(70000, 5);
    for (std::size_t size : {1, 511, 512, 513, 65536, 65537, 140000}) {
        Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
        Outcome single = compressOn(1, input);
        ASSERT_EQ(single.result.status, RunStatus::ok);
        for (int threads : {2, 3}) {
            Outcome run = compressOn(threads, input);
            EXPECT_EQ(run.result.status, RunStatus::ok) << size << " bytes on " << threads << " threads";
            EXPECT_TRUE(run.archive == single.archive) << size << " bytes on " << threads << " threads";
        }
    }
    EXPECT_TRUE(compressOn(4, records).archive == compressOn(1, records).archive);
    EXPECT_TRUE(compressOn(3, Bytes{}).archive == compressOn(1, Bytes{}).archive);
}

// A stage that fails stops the others, whichever is waiting for which, and
// the run reports that failure.
TEST(Pipeline, FailedStageStopsTheRunWithItsStatus) {
    Bytes input = test::englishText(100000, 9);  // 196 batches
    for (int threads : {2, 3})
        for (int stage : {0, 1, 2})
            for (int64_t batch : {0, 1, 15, 16, 17, 150}) {
                if (threads == 2 && stage == 1) continue;  // the map stage has no thread of its own
                Outcome run = compressOn(threads, input, StageFault{stage, batch});
                EXPECT_EQ(run.result.status, RunStatus::outOfMemory)
                    << "stage " << stage << ", batch " << batch << ", " << threads << " threads";
            }
}

// At digit 9 the stages are cut among the threads elsewhere. The input is a
// few batches long, and the runs few: each allocates 1.5 GB of tables, which
// a longer input touches nearly all, and which ThreadSanitizer shadows.
TEST(Pipeline, CutsOfTheHighestDigitGiveTheSameArchiveAndFailures) {
    Bytes text = test::englishText(3000, 6);
    Outcome single = compressOn(1, text, {}, '9');
    for (int threads : {2, 3}) {
        Outcome run = compressOn(threads, text, {}, '9');
        EXPECT_EQ(run.result.status, RunStatus::ok) << threads << " threads";
        EXPECT_TRUE(run.archive == single.archive) << threads << " threads";
    }
    for (int threads : {2, 3})
        for (int stage : {0, 1, 2}) {
            if (threads == 2 && stage == 1) continue;
            Outcome run = compressOn(threads, text, StageFault{stage, 1}, '9');
            EXPECT_EQ(run.result.status, RunStatus::outOfMemory) << "stage " << stage << ", " << threads << " threads";
        }
}

// Delivers `good` bytes of `data`, then fails the next read by throwing, as
// a device that goes away.
class FailingSource : public std::streambuf {
public:
    FailingSource(const Bytes& data, std::size_t good) : data_(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(good)) {
        char* p = reinterpret_cast<char*>(data_.data());
        setg(p, p, p + data_.size());
    }

protected:
    int_type underflow() override { throw std::runtime_error("device gone"); }

private:
    Bytes data_;
};

// A read error ends the input: the bytes read before it are coded as the
// single-thread loop codes them, and the run reports readFailed.
TEST(Pipeline, ReadErrorIsReportedAsByTheSingleThreadLoop) {
    Bytes input = test::englishText(220000, 4);
    for (std::size_t good : {std::size_t{0}, std::size_t{1000}, std::size_t{65536}, std::size_t{3 * 65536 + 17}}) {
        FailingSource singleSource(input, good);
        ByteReader singleIn(singleSource);
        Outcome single = compressOn(1, singleIn, static_cast<int64_t>(input.size()));
        EXPECT_EQ(single.result.status, RunStatus::readFailed);
        for (int threads : {2, 3}) {
            FailingSource source(input, good);
            ByteReader in(source);
            Outcome run = compressOn(threads, in, static_cast<int64_t>(input.size()));
            EXPECT_EQ(run.result.status, RunStatus::readFailed) << good << " bytes, " << threads << " threads";
            EXPECT_EQ(run.consumed, single.consumed) << good << " bytes, " << threads << " threads";
            EXPECT_TRUE(run.archive == single.archive) << good << " bytes, " << threads << " threads";
        }
    }
}

struct Reports {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int64_t> done;
    bool elsewhere = false;
    int64_t stopAt = -1;  // the report that asks the run to stop
    static RunStatus report(void* context, int64_t done, int64_t total) {
        auto* self = static_cast<Reports*>(context);
        self->done.push_back(done);
        self->elsewhere = self->elsewhere || std::this_thread::get_id() != self->caller || total != 200000;
        return done == self->stopAt ? RunStatus::stopped : RunStatus::ok;
    }
};

TEST(Pipeline, ReportsProgressOnTheCallingThreadAsTheSingleThreadLoop) {
    Bytes input = test::englishText(200000, 8);
    Reports single, threaded;
    ByteReader singleIn(input.data(), input.size());
    compressOn(1, singleIn, 200000, {}, ProgressHook{Reports::report, &single});
    ByteReader in(input.data(), input.size());
    compressOn(3, in, 200000, {}, ProgressHook{Reports::report, &threaded});
    EXPECT_EQ(threaded.done, single.done);
    EXPECT_EQ(threaded.done, (std::vector<int64_t>{65536, 131072, 196608}));
    EXPECT_FALSE(threaded.elsewhere);

    // A report that asks to stop ends the run there, with that status.
    Reports stopping;
    stopping.stopAt = 131072;
    ByteReader stoppingIn(input.data(), input.size());
    Outcome stopped = compressOn(3, stoppingIn, 200000, {}, ProgressHook{Reports::report, &stopping});
    EXPECT_EQ(stopped.result.status, RunStatus::stopped);
    EXPECT_EQ(stopped.result.consumed, 131072);
    EXPECT_EQ(stopping.done, (std::vector<int64_t>{65536, 131072}));
}

TEST(Pipeline, ThreadCountFollowsTheRequestAndTheCores) {
    unsigned cores = std::thread::hardware_concurrency();
    EXPECT_EQ(compressionThreads(1), 1);
    EXPECT_GE(compressionThreads(0), 1);
    EXPECT_LE(compressionThreads(0), 3);
    EXPECT_LE(compressionThreads(2), 2);
    if (cores >= 3) {
        EXPECT_EQ(compressionThreads(100), compressionThreads(0));
    }
}

}  // namespace
}  // namespace zubrix::detail
