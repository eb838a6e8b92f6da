// A long test, left out of tests/run (ctest -L long runs it): an input of
// more than 4 GiB, a sparse file with a few marks in it, one of them across
// the 4 GiB line, through the segmented form at digit 0 on every core, both
// ways. The restored bytes are checked as they arrive, not stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <istream>
#include <fstream>
#include <streambuf>
#include <string>

#include "test_support.h"
#include "zubrix/zubrix.h"

namespace {

constexpr int64_t kSize = (int64_t{4} << 30) + 12345;

struct Mark {
    int64_t at;
    const char* text;
};
const Mark kMarks[] = {
    {0, "the start of the file"},
    {(int64_t{1} << 31) - 3, "across 2 GiB"},
    {(int64_t{1} << 32) - 5, "across 4 GiB"},
    {kSize - 8, "the end."},
};

// The byte the input holds at `at`.
char expectedAt(int64_t at) {
    for (const Mark& mark : kMarks)
        if (at >= mark.at && at < mark.at + static_cast<int64_t>(std::strlen(mark.text))) return mark.text[at - mark.at];
    return 0;
}

// Compares what is written with the input, byte for byte, and counts it.
class CheckingSink : public std::streambuf {
public:
    int64_t written = 0;
    int64_t firstWrong = -1;

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        for (std::streamsize i = 0; i < size; ++i, ++written)
            if (data[i] != expectedAt(written) && firstWrong < 0) firstWrong = written;
        return size;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return c;
        char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
};

TEST(SegmentedLong, SparseInputOver4GiBRoundTripsOnEveryCore) {
    zubrix::detail::test::TempDir dir;
    std::string input = (dir / "sparse").string(), archive = (dir / "sparse.zbx").string();
    int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const Mark& mark : kMarks)
        ASSERT_EQ(::pwrite(fd, mark.text, std::strlen(mark.text), mark.at), static_cast<ssize_t>(std::strlen(mark.text)));
    ASSERT_EQ(::close(fd), 0);

    zubrix::Options options;
    options.segmented = true;
    zubrix::Result packed = zubrix::compressFile(input.c_str(), archive.c_str(), 0, options);
    ASSERT_TRUE(packed.ok()) << zubrix::message(packed);
    EXPECT_EQ(packed.bytesIn, kSize);
    EXPECT_GT(packed.workers, 1);

    std::ifstream in(archive, std::ios::binary);
    CheckingSink sink;
    std::ostream out(&sink);
    zubrix::Result restored = zubrix::decompress(in, out, options);
    ASSERT_TRUE(restored.ok()) << zubrix::message(restored);
    EXPECT_EQ(sink.written, kSize);
    EXPECT_EQ(sink.firstWrong, -1);
    EXPECT_EQ(restored.bytesOut, kSize);
}

}  // namespace
