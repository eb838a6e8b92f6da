#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace zubrix {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Set by SIGWINCH, taken by the next report.
volatile sig_atomic_t terminalResized = 0;

void noteResize(int) { terminalResized = 1; }

// MiB, as the -v line counts.
std::string mebibytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    return text;
}

std::string duration(double seconds) {
    auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string progressLine(int64_t done, int64_t total, double seconds) {
    const double speed = seconds > 0 && done > 0 ? static_cast<double>(done) / seconds : 0;
    if (total < 0) {
        // Nothing to measure the bytes done against.
        std::string line = mebibytes(static_cast<double>(done));
        if (speed > 0) line += "  " + mebibytes(speed) + "/s";
        return line;
    }
    // An input that grew while it was read can run past its measured total.
    int64_t shownTotal = std::max(total, done);
    int percent = shownTotal > 0 ? static_cast<int>(done * 100 / shownTotal) : 100;
    char head[8];
    std::snprintf(head, sizeof head, "%3d%%", percent);
    std::string line = head;
    line += "  " + mebibytes(static_cast<double>(done)) + " of " + mebibytes(static_cast<double>(shownTotal));
    if (speed > 0) {
        line += "  " + mebibytes(speed) + "/s";
        line += "  " + duration(static_cast<double>(shownTotal - done) / speed) + " left";
    }
    return line;
}

std::string fitToColumns(const std::string& line, std::size_t columns) {
    if (columns == 0 || line.size() <= columns) return line;
    std::string fitted = line;
    // The figures are parted by two blanks; the first may start with blanks.
    for (std::size_t cut = fitted.rfind("  "); fitted.size() > columns && cut != std::string::npos && cut > 0;
         cut = fitted.rfind("  ", cut - 1)) {
        if (fitted.find_first_not_of(' ') > cut) break;
        fitted.resize(cut);
    }
    if (fitted.size() > columns) fitted.resize(columns);
    return fitted;
}

TerminalProgress::TerminalProgress(std::FILE* terminal)
    : terminal_(terminal), start_(Clock::now()), lastDrawn_(start_) {
    columns_ = measureColumns();
    struct sigaction onResize {};
    onResize.sa_handler = noteResize;
    sigemptyset(&onResize.sa_mask);
    // Reads and writes that the signal interrupts carry on.
    onResize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &onResize, &previousResizeAction_);
}

TerminalProgress::~TerminalProgress() { sigaction(SIGWINCH, &previousResizeAction_, nullptr); }

std::size_t TerminalProgress::measureColumns() const {
    winsize size{};
    if (ioctl(fileno(terminal_), TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 0;
    return static_cast<std::size_t>(size.ws_col) - 1;
}

void TerminalProgress::report(void* display, int64_t done, int64_t total) {
    static_cast<TerminalProgress*>(display)->show(done, total);
}

void TerminalProgress::show(int64_t done, int64_t total) {
    Clock::time_point now = Clock::now();
    bool resized = terminalResized != 0;
    if (!resized && now - lastDrawn_ < kRedrawInterval) return;
    lastDrawn_ = now;
    if (resized) {
        terminalResized = 0;
        columns_ = measureColumns();
        // What was drawn for a wider terminal may now wrap: blanks over no
        // more than the new width.
        if (columns_ != 0) drawnWidth_ = std::min(drawnWidth_, columns_);
    }
    std::string line = fitToColumns(
        progressLine(done, total >= 0 ? total : knownTotal_, std::chrono::duration<double>(now - start_).count()),
        columns_);
    std::size_t width = line.size();
    // Blanks over what is left of a longer previous line.
    if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
    drawnWidth_ = std::max(drawnWidth_, width);
    std::fputs(("\r" + line).c_str(), terminal_);
    std::fflush(terminal_);
}

void TerminalProgress::erase() {
    if (drawnWidth_ == 0) return;
    std::fputs(("\r" + std::string(drawnWidth_, ' ') + "\r").c_str(), terminal_);
    std::fflush(terminal_);
    drawnWidth_ = 0;
}

}  // namespace zubrix
