// TerminalProgress: the one progress line the program keeps on a terminal
// while it runs: percent done, bytes done of the total, speed and the time
// left, redrawn in place at most ten times a second. The first line appears
// after a tenth of a second, so short runs show none. erase() clears the
// line before anything else is printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zubrix/zubrix.h"

namespace zubrix {

// The text of one progress line, e.g. " 37%  1.6 MB of 4.3 MB  1.4 MB/s  0:02 left".
std::string progressLine(int64_t done, int64_t total, double seconds);

class TerminalProgress {
public:
    explicit TerminalProgress(std::FILE* terminal);
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The report that draws on this display.
    Progress hook() { return Progress{&TerminalProgress::report, this}; }
    void erase();

private:
    using Clock = std::chrono::steady_clock;
    static void report(void* display, int64_t done, int64_t total);
    void show(int64_t done, int64_t total);

    std::FILE* terminal_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
    std::size_t drawnWidth_ = 0;
};

}  // namespace zubrix
