// TerminalProgress: the one progress line the program keeps on a terminal
// while it runs: percent done, bytes done of the total, speed and the time
// left, or where the total is not known (an input from a pipe) the bytes
// done and the speed alone, in MiB as the -v line counts; redrawn in place
// at most ten times a second. The first line appears
// after a tenth of a second, so short runs show none. The line is kept
// narrower than the terminal, dropping its last figures first, so that it
// never wraps; when the terminal is resized (SIGWINCH) the next report
// redraws it for the new width. erase() clears the line before anything
// else is printed.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zubrix/zubrix.h"

namespace zubrix {

// The text of one progress line, e.g. " 37%  1.6 MiB of 4.3 MiB  1.4 MiB/s  0:02 left";
// for a `total` below 0 (unknown) "1.6 MiB  1.4 MiB/s".
std::string progressLine(int64_t done, int64_t total, double seconds);

// The line shortened to at most `columns` characters: whole figures are
// dropped from the end, and only the first is cut if it alone is too wide.
// A `columns` of 0 (width unknown) keeps the line as it is.
std::string fitToColumns(const std::string& line, std::size_t columns);

class TerminalProgress {
public:
    // Watches for resizes of the terminal from here until destruction.
    explicit TerminalProgress(std::FILE* terminal);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The report that draws on this display.
    Progress hook() { return Progress{&TerminalProgress::report, this}; }
    // The total to show where the reports give none (-1): the restored
    // size of a segmented archive, which its framing gives before the run.
    void knowTotal(int64_t total) { knownTotal_ = total; }
    void erase();

private:
    using Clock = std::chrono::steady_clock;
    static void report(void* display, int64_t done, int64_t total);
    void show(int64_t done, int64_t total);
    // The columns the line may take: one less than the terminal's, so that
    // the cursor never reaches the last column; 0 when unknown.
    std::size_t measureColumns() const;

    std::FILE* terminal_;
    std::size_t columns_ = 0;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
    std::size_t drawnWidth_ = 0;
    int64_t knownTotal_ = -1;
    struct sigaction previousResizeAction_ {};
};

}  // namespace zubrix
