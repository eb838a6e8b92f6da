// The text of the program's progress line.
#include <gtest/gtest.h>

#include "cli/progress.h"

namespace {

// In MiB, as the -v line counts: 100,000,000 bytes are 95.4 MiB. Without a
// total (a pipe; -1) neither a percentage nor a time left.
TEST(ProgressLine, ShowsPercentBytesSpeedAndTimeLeft) {
    struct Case {
        int64_t done, total;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {1 << 20, 4 << 20, 1.0, " 25%  1.0 MiB of 4.0 MiB  1.0 MiB/s  0:03 left"},
        {3 << 20, 4 << 20, 0.5, " 75%  3.0 MiB of 4.0 MiB  6.0 MiB/s  0:00 left"},
        {65536, int64_t{1500} << 20, 0.25, "  0%  0.1 MiB of 1500.0 MiB  0.2 MiB/s  1:40:00 left"},
        {int64_t{600} << 20, int64_t{1200} << 20, 300.0, " 50%  600.0 MiB of 1200.0 MiB  2.0 MiB/s  5:00 left"},
        {50000000, 100000000, 1.0, " 50%  47.7 MiB of 95.4 MiB  47.7 MiB/s  0:01 left"},
        // An input that grew past its measured size.
        {5 << 20, 4 << 20, 1.0, "100%  5.0 MiB of 5.0 MiB  5.0 MiB/s  0:00 left"},
        // No time measured yet: no speed to show.
        {65536, 4 << 20, 0.0, "  1%  0.1 MiB of 4.0 MiB"},
        // No total.
        {3 << 20, -1, 2.0, "3.0 MiB  1.5 MiB/s"},
        {0, -1, 0.0, "0.0 MiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(zubrix::progressLine(c.done, c.total, c.seconds), c.line);
}

TEST(ProgressLine, IsCutToTheTerminalByWholeFigures) {
    const std::string line = " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s  0:02 left";
    struct Case {
        std::size_t columns;
        const char* fitted;
    };
    const Case cases[] = {
        {0, " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s  0:02 left"},   // width unknown
        {200, " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s  0:02 left"},
        {line.size(), " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s  0:02 left"},
        {line.size() - 1, " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s"},
        {34, " 37%  1.6 MiB of 4.3 MiB"},
        {23, " 37%"},
        {4, " 37%"},
        {3, " 37"},
        {1, " "},
    };
    for (const Case& c : cases) EXPECT_EQ(zubrix::fitToColumns(line, c.columns), c.fitted) << c.columns;
    EXPECT_EQ(zubrix::fitToColumns("100%  5.0 MiB of 5.0 MiB", 10), "100%");
    EXPECT_EQ(zubrix::fitToColumns("3.0 MiB  1.5 MiB/s", 12), "3.0 MiB");
}

}  // namespace
