#include "cli/conventional.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/progress.h"
#include "cli/range_run.h"
#include "cli/shown_name.h"
#include "cli/stream_runs.h"

namespace zubrix {

namespace {

using Operation = CommandLine::Operation;
using Clock = std::chrono::steady_clock;

// sizeof kSuffix counts the terminating null too, hence the sizeof kSuffix - 1, which is 4, where
// the length of the suffix is needed.
constexpr char kSuffix[] = ".zbx";

// The length test must come first: for a shorter text the subtraction would wrap around and
// compare would throw std::out_of_range.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The archive suffixes and what each restores to: .zbx is taken off, and
// .tzbx, a tar archive's (as .tgz and .txz are), becomes .tar.
struct Suffix {
    const char* archive;
    const char* restored;
};
constexpr Suffix kSuffixes[] = {{kSuffix, ""}, {".tzbx", ".tar"}};

// The suffix `name` ends in, after something that is not a directory's
// end; nullptr when it has none.
const Suffix* suffixOf(const std::string& name) {
    for (const Suffix& suffix : kSuffixes) {
        const std::string end = suffix.archive;
        if (endsWith(name, end) && name.size() > end.size() && !endsWith(name, "/" + end)) return &suffix;
    }
    return nullptr;
}

// Puts a comma before a digit when the number of digits left, counting it, is a multiple of three:
// for 4264 that is i = 1 with three left, giving "4,264".
std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value), text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// "4,264 B", "11.2 KiB", "3.5 MiB": sizes as the per-file lines give them.
std::string humanSize(uint64_t bytes) {
    if (bytes < 10240) return grouped(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Compressed size over uncompressed, so smaller is better: 1066 of 4264 gives "0.250". An empty
// original has no ratio and gets dashes instead of a division by zero.
std::string ratio(uint64_t compressed, uint64_t uncompressed) {
    if (uncompressed == 0) return "---";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(compressed) / static_cast<double>(uncompressed));
    return text;
}

// A regular input's size and modification time before its run, to tell
// afterwards whether it changed while it was read, as GNU tar and gzip do.
class InputWatch {
public:
    // `name` "-" is standard input, read from where it stands.
    void watch(const std::string& name) {
        name_ = name;
        watched_ = take(before_) && S_ISREG(before_.st_mode);
        const off_t at = name == kStandardStream ? lseek(STDIN_FILENO, 0, SEEK_CUR) : 0;
        toRead_ = before_.st_size - (at > 0 ? at : 0);
    }
    void forget() { watched_ = false; }
    // `bytesRead` is the run's count of input bytes when it read them all
    // (compressing), -1 otherwise.
    bool changed(int64_t bytesRead) const {
        struct stat now {};
        if (!watched_) return false;
        return !take(now) || now.st_size != before_.st_size || now.st_ino != before_.st_ino ||
               now.st_mtim.tv_sec != before_.st_mtim.tv_sec || now.st_mtim.tv_nsec != before_.st_mtim.tv_nsec ||
               (bytesRead >= 0 && bytesRead != toRead_);
    }

private:
    bool take(struct stat& info) const {
        return (name_ == kStandardStream ? fstat(STDIN_FILENO, &info) : stat(name_.c_str(), &info)) == 0;
    }

    std::string name_;
    bool watched_ = false;
    struct stat before_ {};
    int64_t toRead_ = 0;
};

class Run {
public:
    Run(const CommandLine& command, const Progress& base) : command_(command), base_(base) {}

    // No names means one run on standard input, by way of the same "-" a user could give. A
    // failure is only noted, so later files still run.
    int all() {
        std::vector<std::string> files = command_.files;
        if (files.empty()) files.push_back(kStandardStream);
        for (std::size_t i = 0; i < files.size(); ++i) {
            index_ = i + 1;
            count_ = files.size();
            if (!one(files[i])) failed_ = true;
        }
        if (command_.operation == Operation::list && (archivesListed_ > 1 || filesListed_ > 1)) listTotal();
        return failed_ ? 1 : 0;
    }

private:
    bool quiet() const { return command_.verbosity < 0; }
    // True for test and list as well, since they read compressed data too; terminalRefused depends
    // on this.
    bool decompressing() const { return command_.operation != Operation::compress; }

    bool complain(const std::string& name, const std::string& text) {
        std::fprintf(stderr, "zubrix: %s: %s\n", shownName(name).c_str(), text.c_str());
        return false;
    }

    // Blames the output's name only when the result puts the failure on that side, and the input's
    // name otherwise. The memory note is printed here because a failed call does not reach the one
    // in runShown.
    bool complain(const std::string& name, const std::string& outputName, const Result& result) {
        if (result.memoryLimited) warnMemory(result);
        complain(result.side == Side::output ? outputName : name, message(result));
        if (result.status == Status::inputTooBig && !command_.options.segmented)
            std::fputs("zubrix: the segmented form (the default without --single) takes inputs of any size\n", stderr);
        return false;
    }

    void warnMemory(const Result& result) {
        if (quiet()) return;
        std::fprintf(stderr, "zubrix: the memory %s allows %d of %d workers\n",
                     command_.options.memoryLimit != 0 ? "limit" : "available", result.workers, result.workersWanted);
    }

    // Compressed data is never read from or written to a terminal.
    bool terminalRefused(bool readsStandardInput, bool writesStandardOutput) {
        if (readsStandardInput && decompressing() && isatty(STDIN_FILENO)) {
            std::fputs("zubrix: compressed data cannot be read from a terminal\n", stderr);
            return true;
        }
        if (writesStandardOutput && command_.operation == Operation::compress && isatty(STDOUT_FILENO)) {
            std::fputs("zubrix: compressed data cannot be written to a terminal\n", stderr);
            return true;
        }
        return false;
    }

    // An output that exists is replaced only with -f; an existing device or
    // pipe (/dev/null) is written as it stands.
    bool existingRefused(const std::string& output) {
        struct stat existing {};
        if (command_.force || lstat(output.c_str(), &existing) != 0) return false;
        if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode) && !S_ISDIR(existing.st_mode)) return false;
        complain(output, "already exists; use -f to overwrite");
        return true;
    }

    // The progress line on a terminal, and the temporary output's hook.
    Progress progressFor(std::unique_ptr<TerminalProgress>& display) {
        // Starts from a copy so the temporary-output hook of base survives; only report and
        // context are replaced. The caller owns display and keeps it until the coding call has
        // returned.
        Progress progress = base_;
        if (!quiet() && isatty(STDERR_FILENO)) {
            display = std::make_unique<TerminalProgress>(stderr);
            Progress drawn = display->hook();
            progress.report = drawn.report;
            progress.context = drawn.context;
        }
        return progress;
    }

    bool one(const std::string& name) {
        const bool standardInput = name == kStandardStream;
        const std::string shown = standardInput ? "(stdin)" : name;
        const bool toStandardOutput = command_.toStandardOutput || command_.outputFile == kStandardStream ||
                                      ((standardInput || command_.range) && command_.outputFile.empty());
        // A run that writes a file beside its input, or removes it, takes
        // only regular files that are no links, as xz does without -f; one
        // into standard output, a test or a listing reads whatever is
        // named (zubrixcat <(cmd), a FIFO, /dev/stdin).
        const bool readOnly = toStandardOutput || command_.operation == Operation::test ||
                              command_.operation == Operation::list;
        input_.forget();
        if (!standardInput) {
            struct stat info {};
            if (lstat(name.c_str(), &info) != 0) return complain(name, std::strerror(errno));
            if (S_ISLNK(info.st_mode) && !readOnly && !command_.force)
                return complain(name, "Is a symbolic link, skipping");
            if (stat(name.c_str(), &info) != 0) return complain(name, std::strerror(errno));
            if (S_ISDIR(info.st_mode)) return complain(name, "Is a directory, skipping");
            if (!S_ISREG(info.st_mode) && !readOnly && !command_.force)
                return complain(name, "Not a regular file, skipping");
            // --rm would remove one name of the file and leave its data.
            if (S_ISREG(info.st_mode) && info.st_nlink > 1 && command_.removeInput && !readOnly && !command_.force)
                return complain(name, "has more than one hard link, skipping");
        }
        input_.watch(name);
        switch (command_.operation) {
            case Operation::test: return test(name, shown, standardInput);
            case Operation::list: return list(name, shown, standardInput);
            default: break;
        }
        if (command_.range) return restoreRangeOf(name, shown, standardInput);
        if (terminalRefused(standardInput, toStandardOutput)) return false;
        if (toStandardOutput) return toStream(name, shown);
        return toFile(name, shown, standardInput);
    }

    // Makes one coding call with the progress line, then the complaint, the
    // memory note or the -v line; `result` keeps the call's outcome. The
    // line's total, where the run reports none, is what restoring `archive`
    // gives (none: compressing).
    template <typename Run>
    bool runShown(const std::string& shown, const std::string& outputShown, Result& result, Run run,
                  const std::string& archive = "") {
        std::unique_ptr<TerminalProgress> display;
        Progress progress = progressFor(display);
        if (display && !archive.empty()) display->knowTotal(restoredSizeOf(archive));
        auto start = Clock::now();
        result = run(progress);
        if (display) display->erase();
        if (!result) return complain(shown, outputShown, result);
        if (result.memoryLimited) warnMemory(result);
        report(shown, result, start);
        // The output holds what was read, which is no copy of the file as
        // it is now nor as it was: the run fails, and --rm keeps the input.
        if (input_.changed(command_.operation == Operation::compress ? result.bytesIn : -1))
            return complain(shown, "changed while it was read");
        return true;
    }

    bool toStream(const std::string& name, const std::string& shown) {
        const bool compressing = command_.operation == Operation::compress;
        Result result;
        return runShown(
            shown, "(stdout)", result,
            [&](const Progress& progress) {
                return runToStandardOutput(name, compressing, command_.memoryDigit, command_.options, progress);
            },
            compressing ? "" : name);
    }

    bool toFile(const std::string& name, const std::string& shown, bool standardInput) {
        const bool compressing = command_.operation == Operation::compress;
        std::string output = command_.outputFile;
        const Suffix* suffix = suffixOf(name);
        if (output.empty() && compressing) {
            if (suffix != nullptr && !command_.force)
                return complain(name, std::string("already has the ") + suffix->archive + " suffix, skipping");
            output = name + kSuffix;
        } else if (output.empty()) {
            if (suffix == nullptr) return complain(name, "unknown suffix, skipping");
            output = name.substr(0, name.size() - std::strlen(suffix->archive)) + suffix->restored;
        }
        if (existingRefused(output)) return false;

        const char* inputPath = standardInput ? "/dev/stdin" : name.c_str();
        Result result;
        if (!runShown(
                shown, output, result,
                [&](const Progress& progress) {
                    // A symbolic link as the output is replaced, not its
                    // target; without -f not even an output made since the
                    // check above is.
                    const OutputLink link = command_.force ? OutputLink::replace : OutputLink::createOnly;
                    return compressing ? compressFile(inputPath, output.c_str(), command_.memoryDigit,
                                                      command_.options, progress, link)
                                       : decompressFile(inputPath, output.c_str(), command_.options, progress, link);
                },
                compressing ? "" : name))
            return false;
        if (command_.removeInput && !standardInput) return removeInput(name, output, result);
        return true;
    }

    // Removes the input of a finished run, once its output is where it
    // belongs and holds every byte written.
    bool removeInput(const std::string& name, const std::string& output, const Result& result) {
        struct stat info {};
        if (stat(output.c_str(), &info) != 0)
            return complain(output, std::string(std::strerror(errno)) + "; " + shownName(name) + " kept");
        if (S_ISREG(info.st_mode) && info.st_size != result.bytesOut)
            return complain(output, "holds " + grouped(static_cast<uint64_t>(info.st_size)) + " bytes of " +
                                        grouped(static_cast<uint64_t>(result.bytesOut)) + " written; " +
                                        shownName(name) + " kept");
        if (unlink(name.c_str()) != 0) return complain(name, std::string("cannot remove: ") + std::strerror(errno));
        return true;
    }

    // The line of -v, as xz -v ends a file: the name, then compressed /
    // uncompressed sizes, the ratio, the speed over the uncompressed bytes
    // and the time.
    void report(const std::string& shown, const Result& result, Clock::time_point start) {
        if (command_.verbosity < 1) return;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool compressing = command_.operation == Operation::compress;
        uint64_t compressed = static_cast<uint64_t>(compressing ? result.bytesOut : result.bytesIn);
        uint64_t uncompressed = static_cast<uint64_t>(compressing ? result.bytesIn : result.bytesOut);
        std::string speed = seconds > 0 ? humanSize(static_cast<uint64_t>(static_cast<double>(uncompressed) / seconds)) + "/s" : "";
        long whole = static_cast<long>(seconds);
        char line[256];
        std::snprintf(line, sizeof line, "  100 %%   %s / %s = %s   %s   %ld:%02ld\n", humanSize(compressed).c_str(),
                      humanSize(uncompressed).c_str(), ratio(compressed, uncompressed).c_str(), speed.c_str(),
                      whole / 60, whole % 60);
        std::fprintf(stderr, "%s (%zu/%zu)\n%s", shownName(shown).c_str(), index_, count_, line);
    }

    // --offset, --length: to -o FILE or standard output, from an input that seeks.
    bool restoreRangeOf(const std::string& name, const std::string& shown, bool standardInput) {
        if (terminalRefused(standardInput, false)) return false;
        struct stat info {};
        if (standardInput && fstat(STDIN_FILENO, &info) == 0 &&
            (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || lseek(STDIN_FILENO, 0, SEEK_CUR) < 0))
            return complain(shown, "a range (--offset, --length) is read from an archive that can seek, not a pipe");
        const std::string output = command_.outputFile == kStandardStream ? "" : command_.outputFile;
        if (!output.empty() && existingRefused(output)) return false;
        Result result;
        return runShown(shown, output.empty() ? "(stdout)" : output, result, [&](const Progress& progress) {
            return restoreRange(name, Range{command_.rangeOffset, command_.rangeLength}, output, command_.options,
                                progress);
        });
    }

    bool test(const std::string& name, const std::string& shown, bool standardInput) {
        if (terminalRefused(standardInput, false)) return false;
        Result result;
        return runShown(
            shown, "(stdout)", result,
            [&](const Progress& progress) { return testArchive(name, command_.options, progress); }, name);
    }

    bool list(const std::string& name, const std::string& shown, bool standardInput) {
        if (terminalRefused(standardInput, false)) return false;
        std::vector<ArchiveListing> archives;
        // Segment entries are asked for under the same condition, -v, that makes listOne print
        // them. Listing bypasses runShown, so it shows no progress line and no timing.
        Result result = listArchiveFile(name, archives, command_.verbosity > 0);
        if (!result) return complain(shown, "(stdout)", result);
        // The heading appears once, before the first file that lists successfully; a file that
        // fails is not counted.
        if (filesListed_++ == 0)
            std::printf("%-10s %5s %9s %13s %14s %14s %6s  %-8s %s\n", "Form", "Digit", "Segments", "Segment size",
                        "Compressed", "Uncompressed", "Ratio", "Check", "Filename");
        for (const ArchiveListing& listing : archives) listOne(listing, shown);
        return true;
    }

    void listOne(const ArchiveListing& listing, const std::string& shown) {
        std::printf("%-10s %5d %9s %13s %14s %14s %6s  %-8s %s\n", listing.segmented ? "segmented" : "single",
                    listing.memoryDigit, grouped(listing.segments).c_str(),
                    listing.segmented ? humanSize(listing.segmentSize).c_str() : "-",
                    humanSize(static_cast<uint64_t>(listing.compressedSize)).c_str(),
                    humanSize(listing.uncompressedSize).c_str(),
                    ratio(static_cast<uint64_t>(listing.compressedSize), listing.uncompressedSize).c_str(),
                    listing.segmented ? "XXH3-64" : "none", shownName(shown).c_str());
        if (command_.verbosity > 0 && listing.segmented) {
            std::printf("    %9s %16s %14s %14s %6s\n", "Segment", "Offset", "Compressed", "Uncompressed", "Ratio");
            uint64_t number = 0;
            for (const SegmentEntry& entry : listing.segmentEntries)
                std::printf("    %9s %16s %14s %14s %6s\n", grouped(++number).c_str(),
                            grouped(static_cast<uint64_t>(entry.offset)).c_str(), grouped(entry.codedLength).c_str(),
                            grouped(entry.length).c_str(), ratio(entry.codedLength, entry.length).c_str());
        }
        ++archivesListed_;
        totalCompressed_ += static_cast<uint64_t>(listing.compressedSize);
        totalUncompressed_ += listing.uncompressedSize;
        totalSegments_ += listing.segments;
    }

    // After the lines of several archives: their sums, and "2 files" or,
    // when a file holds more than one archive, "3 archives in 2 files".
    void listTotal() {
        std::string counted = grouped(filesListed_) + (filesListed_ == 1 ? " file" : " files");
        if (archivesListed_ != filesListed_) counted = grouped(archivesListed_) + " archives in " + counted;
        // The ratio comes from the sums, not from averaging: 10 of 100 and 900 of 1000 give 910 /
        // 1100 = 0.827.
        std::printf("%-10s %5s %9s %13s %14s %14s %6s  %-8s %s\n", "total", "", grouped(totalSegments_).c_str(), "",
                    humanSize(totalCompressed_).c_str(), humanSize(totalUncompressed_).c_str(),
                    ratio(totalCompressed_, totalUncompressed_).c_str(), "", counted.c_str());
    }

    const CommandLine& command_;
    const Progress& base_;
    InputWatch input_;
    bool failed_ = false;
    std::size_t index_ = 0, count_ = 0;
    uint64_t filesListed_ = 0, archivesListed_ = 0, totalCompressed_ = 0, totalUncompressed_ = 0, totalSegments_ = 0;
};

}  // namespace

int runConventional(const CommandLine& command, const Progress& base) { return Run(command, base).all(); }

}  // namespace zubrix
