// Streams across fork(): a stream that began coding in the parent has its
// loop's thread (and its workers) in the parent alone, so in the child it
// fails at once with ZUBRIX_ERROR_FORKED and frees without waiting, while
// streams made in the child work and the parent's stream goes on unharmed.
// Each case runs in a child that this test forks and waits for, within a
// time limit, as a hang is the fault these tests catch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zubrix/zubrix_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sanitizers' allocators are not safe across fork() as the C library's
// is: a worker of the parent that holds their lock at the fork leaves it held
// in the child, whose next allocation waits for ever. Under them no thread
// of the parent runs at the fork: no workers, and no loop that is ending
// (a loop is parked between any two calls). ThreadSanitizer moreover does not support threads started in
// such a child (it takes their reused ids for live ones): under it the
// children start none, and the parent's side is what it checks.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kParentThreadsAtTheFork = false;
#else
constexpr bool kParentThreadsAtTheFork = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildrenMayStartThreads = false;
#else
constexpr bool kChildrenMayStartThreads = true;
#endif

Bytes text(std::size_t size) {
    Bytes data(size);
    uint32_t x = 7;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>("abcdefgh \n"[(x >> 24) % 10]);
    }
    return data;
}

// Feeds in[from .. to) with action and keeps all output; the last code.
int feed(zubrix_stream* s, const Bytes& in, std::size_t from, std::size_t to, int action, Bytes& out) {
    zubrix_in_buffer input{in.data() + from, to - from, 0};
    uint8_t room[4096];
    int code = ZUBRIX_OK;
    do {
        zubrix_out_buffer output{room, sizeof room, 0};
        code = zubrix_stream_code(s, &input, &output, action);
        out.insert(out.end(), room, room + output.pos);
        if (code == ZUBRIX_OK && action == ZUBRIX_RUN && input.pos == input.size && output.pos < output.size) break;
    } while (code == ZUBRIX_OK);
    return code;
}

// The status child() returns in a process forked for it (ended with
// _exit), 128 + the signal when a signal ended it, or -1 when it did not end
// within 20 seconds; then that child alone is killed.
int inChild(const std::function<int()>& child) {
    pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) _exit(child());
    int status = 0;
    for (int tick = 0; tick < 2000; ++tick) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -3;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A round trip through streams made in the calling process, with workers.
bool roundTrip(const Bytes& data) {
    zubrix_options options{3, 1, 1000, 0};
    zubrix_stream* s = nullptr;
    Bytes archive, restored;
    if (zubrix_compressor_create(&s, 0, &options, nullptr) != ZUBRIX_OK) return false;
    int code = feed(s, data, 0, data.size(), ZUBRIX_FINISH, archive);
    zubrix_stream_free(s);
    if (code != ZUBRIX_STREAM_END || zubrix_decompressor_create(&s, &options, nullptr) != ZUBRIX_OK) return false;
    code = feed(s, archive, 0, archive.size(), ZUBRIX_FINISH, restored);
    zubrix_stream_free(s);
    return code == ZUBRIX_STREAM_END && restored == data;
}

// What the child does with the parent's stream before it frees it.
enum class Touch { run, flush, finish, freeOnly };

int touchInChild(zubrix_stream* s, Touch touch, const Bytes& data) {
    if (touch != Touch::freeOnly) {
        int action = touch == Touch::run ? ZUBRIX_RUN : touch == Touch::flush ? ZUBRIX_FLUSH : ZUBRIX_FINISH;
        Bytes out;
        for (int i = 0; i < 2; ++i) {
            if (feed(s, data, 0, 100, action, out) != ZUBRIX_ERROR_FORKED || !out.empty()) return 10 + i;
        }
        if (std::strstr(zubrix_stream_message(s), "fork()") == nullptr) return 12;
        if (std::strstr(zubrix_error_message(ZUBRIX_ERROR_FORKED), "fork()") == nullptr) return 13;
    }
    zubrix_stream_free(s);
    return !kChildrenMayStartThreads || roundTrip(data) ? 0 : 14;
}

TEST(StreamFork, ForkedStreamsFailInTheChildAndGoOnInTheParent) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Every case forks beside a live loop thread of the stream. The sanitizers'
    // runtimes are not safe across such a fork as the C library is: a child
    // hung here once under each of them in a loaded run. The Release build
    // runs these cases.
    GTEST_SKIP() << "a fork beside a live thread is not safe under the sanitizers' runtimes";
#endif
    const Bytes data = text(6000);
    Bytes single(zubrix_compress_bound(data.size()));
    std::size_t singleSize = 0;
    ASSERT_EQ(zubrix_compress(data.data(), data.size(), single.data(), single.size(), &singleSize, 0, nullptr, nullptr),
              ZUBRIX_OK);
    single.resize(singleSize);
    Bytes segmented;
    {
        zubrix_stream* s = nullptr;
        zubrix_options options{1, 1, 1000, 0};
        ASSERT_EQ(zubrix_compressor_create(&s, 0, &options, nullptr), ZUBRIX_OK);
        ASSERT_EQ(feed(s, data, 0, data.size(), ZUBRIX_FINISH, segmented), ZUBRIX_STREAM_END);
        zubrix_stream_free(s);
    }
    struct Kind {
        const char* name;
        bool compressor;
        int threads;
        const Bytes* input;
        const Bytes* expected;
    };
    const Kind kinds[] = {{"compressor, one thread", true, 1, &data, &segmented},
                          {"compressor, workers", true, 4, &data, &segmented},
                          {"decompressor, single form", false, 1, &single, &data},
                          {"decompressor, segmented form with workers", false, 4, &segmented, &data}};
    for (const Kind& kind : kinds) {
        if (kind.threads > 1 && !kParentThreadsAtTheFork) continue;
        for (Touch touch : {Touch::run, Touch::flush, Touch::finish, Touch::freeOnly}) {
            SCOPED_TRACE(std::string(kind.name) + ", touch " + std::to_string(static_cast<int>(touch)));
            zubrix_options options{kind.threads, 1, 1000, 0};
            zubrix_stream* s = nullptr;
            ASSERT_EQ(kind.compressor ? zubrix_compressor_create(&s, 0, &options, nullptr)
                                      : zubrix_decompressor_create(&s, &options, nullptr),
                      ZUBRIX_OK);
            // Halfway, with the loop parked (and workers busy) at the fork.
            Bytes out;
            std::size_t half = kind.input->size() / 2;
            ASSERT_EQ(feed(s, *kind.input, 0, half, ZUBRIX_RUN, out), ZUBRIX_OK);
            int status = inChild([&] { return touchInChild(s, touch, data); });
            ASSERT_NE(status, -2) << "fork failed";
            EXPECT_EQ(status, 0);
            EXPECT_EQ(feed(s, *kind.input, half, kind.input->size(), ZUBRIX_FINISH, out), ZUBRIX_STREAM_END);
            EXPECT_TRUE(out == *kind.expected);
            zubrix_stream_free(s);
        }
    }
}

TEST(StreamFork, AStreamNotYetStartedOrEndedBeforeForkIsTheChildsToUse) {
    const Bytes data = text(3000);
    zubrix_options options{2, 1, 1000, 0};
    zubrix_stream* fresh = nullptr;
    zubrix_stream* ended = nullptr;
    ASSERT_EQ(zubrix_compressor_create(&fresh, 0, &options, nullptr), ZUBRIX_OK);
    ASSERT_EQ(zubrix_compressor_create(&ended, 0, &options, nullptr), ZUBRIX_OK);
    Bytes archive;
    ASSERT_EQ(feed(ended, data, 0, data.size(), ZUBRIX_FINISH, archive), ZUBRIX_STREAM_END);
    if (!kParentThreadsAtTheFork) {  // its loop's thread may still be ending
        zubrix_stream_free(ended);
        ended = nullptr;
    }
    int status = inChild([&] {
        Bytes out, again;
        // Created before the fork but never started: its loop starts here.
        if (kChildrenMayStartThreads &&
            (feed(fresh, data, 0, data.size(), ZUBRIX_FINISH, out) != ZUBRIX_STREAM_END || out != archive))
            return 1;
        // Ended before the fork: it stays ended, and frees without waiting.
        if (ended != nullptr && (feed(ended, data, 0, 10, ZUBRIX_FINISH, again) != ZUBRIX_STREAM_END || !again.empty()))
            return 2;
        zubrix_stream_free(fresh);
        zubrix_stream_free(ended);
        return 0;
    });
    ASSERT_NE(status, -2) << "fork failed";
    EXPECT_EQ(status, 0);
    zubrix_stream_free(fresh);
    zubrix_stream_free(ended);
}

}  // namespace
