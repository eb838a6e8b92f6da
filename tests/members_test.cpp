// Archives one after another, of either form, restore as the concatenation
// of their data through every form of the library (memory, stream, file);
// bytes after an archive that begin none, and a size field lowered onto a
// block boundary, stay failures, with the position of the first such byte.
// The threads of segmented members are tested under ThreadSanitizer by the
// segmented form's and the incremental interface's own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zubrix/zubrix.h"

namespace {

using zubrix::detail::test::Bytes;
using zubrix::detail::test::concat;

Bytes archiveOf(const Bytes& data, uint64_t segmentSize) {
    zubrix::Options options;
    options.segmentSize = segmentSize;
    options.threads = 1;
    Bytes archive;
    EXPECT_TRUE(zubrix::compress(data, archive, 0, options));
    return archive;
}

// The three forms of decompress() on one archive; each must give the same.
struct Restored {
    zubrix::Result result;
    Bytes data;
};

std::vector<Restored> restoredEveryWay(const Bytes& archive) {
    zubrix::Options options;
    options.threads = 3;
    std::vector<Restored> ways(3);
    ways[0].result = zubrix::decompress(archive, ways[0].data, options);

    std::istringstream in(std::string(archive.begin(), archive.end()));
    std::ostringstream out;
    ways[1].result = zubrix::decompress(in, out, options);
    std::string text = out.str();
    ways[1].data.assign(text.begin(), text.end());

    zubrix::detail::test::TempDir dir;
    zubrix::detail::test::writeFile(dir / "archive", archive);
    ways[2].result = zubrix::decompressFile((dir / "archive").c_str(), (dir / "data").c_str(), options);
    if (ways[2].result) ways[2].data = zubrix::detail::test::readFile(dir / "data");
    return ways;
}

TEST(Members, ArchivesOneAfterAnotherRestoreAsTheirConcatenation) {
    const Bytes a = zubrix::detail::test::englishText(3000, 1), b = zubrix::detail::test::binaryRecords(5000, 2);
    const Bytes singleA = archiveOf(a, 0), segmentedB = archiveOf(b, 1024), emptySingle = archiveOf({}, 0),
                emptySegmented = archiveOf({}, 512);
    const struct {
        const char* name;
        Bytes archive, data;
    } cases[] = {
        {"single, single", concat(singleA, singleA), concat(a, a)},
        {"segmented, segmented", concat(segmentedB, segmentedB), concat(b, b)},
        {"single, segmented, single", concat(concat(singleA, segmentedB), singleA), concat(concat(a, b), a)},
        {"empty members between", concat(concat(concat(emptySingle, singleA), emptySegmented), segmentedB),
         concat(a, b)},
    };
    for (const auto& c : cases) {
        for (const Restored& way : restoredEveryWay(c.archive)) {
            EXPECT_TRUE(way.result) << c.name << ": " << zubrix::message(way.result);
            EXPECT_EQ(way.data, c.data) << c.name;
            EXPECT_EQ(way.result.bytesIn, static_cast<int64_t>(c.archive.size())) << c.name;
            EXPECT_EQ(way.result.bytesOut, static_cast<int64_t>(c.data.size())) << c.name;
        }
    }
}

TEST(Members, BytesAfterAnArchiveThatBeginNoneAreStillCaught) {
    const Bytes data = zubrix::detail::test::englishText(65536 + 500, 3);
    const Bytes single = archiveOf(data, 0), segmented = archiveOf(data, 40000);
    Bytes lowered = single;
    lowered[5] = 1;  // 65,536 bytes: the first block alone, the last left over
    lowered[6] = lowered[7] = 0;
    const struct {
        const char* name;
        Bytes archive;
        zubrix::Status status;
        int64_t position;  // of the first byte after the archive
        std::size_t restored;  // bytes of the data (twice over) the memory form hands out
    } cases[] = {
        {"single, then garbage", concat(single, {'x'}), zubrix::Status::archiveError,
         static_cast<int64_t>(single.size()), data.size()},
        {"single, then half a signature", concat(single, {'k', 'Z'}), zubrix::Status::archiveError,
         static_cast<int64_t>(single.size()), data.size()},
        {"segmented, then garbage", concat(segmented, {'k', 'Z', 'x', 0}), zubrix::Status::damagedArchive,
         static_cast<int64_t>(segmented.size()), data.size()},
        {"single, then a member that is damaged", concat(single, {'k', 'Z', 's', 9}),
         zubrix::Status::unsupportedVersion, -1, data.size()},
        {"a lowered size", lowered, zubrix::Status::archiveError, -1, 65536},
        {"segmented, then a segmented one cut short", concat(segmented, Bytes(segmented.begin(), segmented.end() - 5)),
         zubrix::Status::unexpectedEnd, static_cast<int64_t>(2 * segmented.size() - 5), 2 * data.size()},
    };
    for (const auto& c : cases) {
        std::vector<Restored> ways = restoredEveryWay(c.archive);
        for (std::size_t way = 0; way < ways.size(); ++way) {
            SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(way));
            EXPECT_EQ(ways[way].result.status, c.status) << zubrix::message(ways[way].result);
            if (c.position >= 0) {
                EXPECT_EQ(ways[way].result.position, c.position);
            }
        }
        const Bytes twice = concat(data, data);
        EXPECT_EQ(ways[0].data.size(), c.restored) << c.name;
        EXPECT_TRUE(std::equal(ways[0].data.begin(), ways[0].data.end(), twice.begin())) << c.name;
        EXPECT_TRUE(ways[2].data.empty()) << c.name << ": a file was left";
    }
}

}  // namespace
