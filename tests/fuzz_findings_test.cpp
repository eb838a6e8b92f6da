// Regression tests for faults that fuzzing found. Some show only in the
// sanitizer build, where undefined behaviour ends the test.
#include <gtest/gtest.h>

#include <cstdint>

#include "coder/byte_stream.h"

namespace {

// At its end a memory reader holds null pointers; a chunk read after that,
// or over an empty buffer, passed a null source to memcpy.
TEST(FuzzFindings, ChunkReadAtTheEndOfMemoryCopiesNothing) {
    const uint8_t data[1] = {'A'};
    uint8_t chunk[4] = {};
    zubrix::detail::ByteReader in(data, sizeof data);
    EXPECT_EQ(in.read(chunk, sizeof chunk), 1u);
    EXPECT_EQ(chunk[0], 'A');
    EXPECT_EQ(in.read(chunk, sizeof chunk), 0u);
    EXPECT_EQ(in.position(), 1);
    EXPECT_TRUE(in.pastEnd());

    zubrix::detail::ByteReader empty(nullptr, 0);
    EXPECT_EQ(empty.read(chunk, sizeof chunk), 0u);
    EXPECT_EQ(empty.position(), 0);
}

}  // namespace
