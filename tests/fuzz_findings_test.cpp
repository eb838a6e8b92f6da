// Regression tests for faults that fuzzing found. Some show only in the
// sanitizer build, where undefined behaviour ends the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "coder/byte_stream.h"
#include "test_support.h"
#include "zubrix/zubrix.h"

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

// An archive's trailer followed by bytes that start no archive ("Zs", its
// "k" lost): the listing fuzzer decoded only the first archive and so took
// the listing's failure for a disagreement. Both fail at the same byte.
TEST(FuzzFindings, BytesAfterATrailerFailTheListingAsTheDecoder) {
    const std::vector<uint8_t> archive = zubrix::detail::test::hex(
        "6b5a7301300000000000000064d2f981ad"
        "0000000000000000000000000000000000000000000000005599392a3a63efbe"
        "5a7301300000000000000064d2f981ad0000000000000000000000000000");
    std::vector<zubrix::ArchiveListing> archives;
    std::istringstream input(std::string(archive.begin(), archive.end()));
    zubrix::Result listed = zubrix::listArchive(input, archives);
    std::vector<uint8_t> data;
    zubrix::Result decoded = zubrix::decompress(archive, data);
    EXPECT_EQ(listed.status, zubrix::Status::damagedArchive);
    EXPECT_EQ(decoded.status, zubrix::Status::damagedArchive);
    EXPECT_EQ(listed.position, 49);
    EXPECT_EQ(decoded.position, 49);
    EXPECT_TRUE(archives.empty());
}

}  // namespace
