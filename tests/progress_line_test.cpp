// The text of the program's progress line.
#include <gtest/gtest.h>

#include "cli/progress.h"

namespace {

// The figures pin the rounding. The percent is cut, not rounded: 65536 of 4 MB is 1.56 and shows
// as 1. The time goes to the nearest second: 1 MB left at 6 MB/s is 0.17 s, shown as 0:00, while
// 1500 MB at 0.25 MB/s leave 5999.75 s, shown as 1:40:00.
TEST(ProgressLine, ShowsPercentBytesSpeedAndTimeLeft) {
    struct Case {
        int64_t done, total;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {1 << 20, 4 << 20, 1.0, " 25%  1.0 MB of 4.0 MB  1.0 MB/s  0:03 left"},
        {3 << 20, 4 << 20, 0.5, " 75%  3.0 MB of 4.0 MB  6.0 MB/s  0:00 left"},
        {65536, int64_t{1500} << 20, 0.25, "  0%  0.1 MB of 1500.0 MB  0.2 MB/s  1:40:00 left"},
        {int64_t{600} << 20, int64_t{1200} << 20, 300.0, " 50%  600.0 MB of 1200.0 MB  2.0 MB/s  5:00 left"},
        // An input that grew past its measured size.
        {5 << 20, 4 << 20, 1.0, "100%  5.0 MB of 5.0 MB  5.0 MB/s  0:00 left"},
        // No time measured yet: no speed to show.
        {65536, 4 << 20, 0.0, "  1%  0.1 MB of 4.0 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(zubrix::progressLine(c.done, c.total, c.seconds), c.line);
}

TEST(ProgressLine, IsCutToTheTerminalByWholeFigures) {
    const std::string line = " 37%  1.6 MB of 4.3 MB  1.4 MB/s  0:02 left";
    struct Case {
        std::size_t columns;
        const char* fitted;
    };
    // The line has 43 columns and its figures end at 4, 22, 32 and 43, so widths 42, 31 and 21 are
    // each one short of a figure and lose it whole. Below 4 the percent itself is cut.
    const Case cases[] = {
        {0, " 37%  1.6 MB of 4.3 MB  1.4 MB/s  0:02 left"},   // width unknown
        {200, " 37%  1.6 MB of 4.3 MB  1.4 MB/s  0:02 left"},
        {line.size(), " 37%  1.6 MB of 4.3 MB  1.4 MB/s  0:02 left"},
        {line.size() - 1, " 37%  1.6 MB of 4.3 MB  1.4 MB/s"},
        {31, " 37%  1.6 MB of 4.3 MB"},
        {21, " 37%"},
        {4, " 37%"},
        {3, " 37"},
        {1, " "},
    };
    for (const Case& c : cases) EXPECT_EQ(zubrix::fitToColumns(line, c.columns), c.fitted) << c.columns;
    // Width 10 ends at the single space inside "5.0 MB"; only double spaces part the figures, so
    // the cut goes back to the percent.
    EXPECT_EQ(zubrix::fitToColumns("100%  5.0 MB of 5.0 MB", 10), "100%");
}

}  // namespace
