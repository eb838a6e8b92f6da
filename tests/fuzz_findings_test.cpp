// Regression tests for faults that fuzzing and the sanitizer builds found.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/archive.h"

namespace {

using zubrix::ByteReader;
using zubrix::ByteWriter;
using zubrix::RunStatus;

// The memory reader left its start pointer unset, so position() gave the
// address of the next byte: every memory compression ended in "input file
// too big" and archive errors showed nonsense positions.
TEST(MemoryByteReader, PositionCountsFromTheFirstByte) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ByteReader in(data, sizeof data);
    EXPECT_EQ(in.position(), 0);
    in.get();
    in.get();
    EXPECT_EQ(in.position(), 2);
    while (in.get() >= 0) {
    }
    EXPECT_EQ(in.position(), 5);
    EXPECT_TRUE(in.pastEnd());
}

TEST(MemoryByteReader, CompressionOverMemoryIsNotTooBig) {
    std::vector<uint8_t> data(300, 'a');
    ByteReader in(data.data(), data.size());
    std::vector<uint8_t> archive;
    ByteWriter out(archive);
    EXPECT_EQ(zubrix::compressStream(in, out, '0', 300).status, RunStatus::ok);
    EXPECT_EQ(in.position(), 300);
}

}  // namespace
