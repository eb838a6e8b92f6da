// zubrix_corruption: measures how well damaged archives are detected.
//
// Usage: zubrix_corruption [--digit N] [--every-bit] [--segment-size BYTES] [--min-flip-detection PERCENT] [FILE...]
//
// Compresses each FILE (or, without files, three generated inputs: text,
// binary records and a text over several blocks) through the library, then
// damages the archive in three ways: truncations at a spread of lengths,
// single-bit flips across the archive header, the block headers and the code
// bytes (with --every-bit: every bit of the archive), runs of overwritten
// bytes, the size field lowered (onto every block boundary below the size
// and between boundaries; the single form only), and bytes appended after
// the last block. With --segment-size the archives are of the segmented
// form with that segment size (by default two small generated inputs of
// three and two segments), and every truncation and every bit is tried: the
// checksums leave no damage unseen. The damaged archives are decompressed
// in child processes, a batch of them in each, with a time bound for each
// archive, and each outcome counted:
//   detected   the decompression ended with an error
//   silent     it succeeded and restored something other than the input
//   unchanged  it succeeded and restored the input exactly
//   crashed    the child died of a signal or a sanitizer report
//   hung       the child ran out of its time
// Ends with status 1 when anything crashed or hung, when a truncation, a
// lowered size or an appended byte went undetected, or when the share of
// detected bit flips falls below PERCENT.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/members.h"
#include "coder/block_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Outcome { detected, silent, unchanged, crashed, hung, outcomeCount };
const char* const kOutcomeNames[outcomeCount] = {"detected", "silent", "unchanged", "crashed", "hung"};

// A child that cannot report ends with this; a sanitizer's 1 or a signal is a crash.
constexpr int kExitBroken = 23;
constexpr unsigned kTimeLimitSeconds = 60;
// Cases per child: a fork per case would cost more than most cases.
constexpr std::size_t kBatch = 64;

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_;
};

Bytes generatedText(std::size_t size, uint64_t seed) {
    Random random(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string word;
        for (uint32_t n = 2 + random.below(8); n > 0; --n) word += static_cast<char>('a' + random.below(26));
        words.push_back(word);
    }
    Bytes text;
    while (text.size() < size) {
        // Frequent words come first and come more often, as in prose.
        const std::string& word = words[random.below(1 + random.below(400))];
        text.insert(text.end(), word.begin(), word.end());
        uint32_t r = random.below(100);
        text.push_back(r < 8 ? ',' : r < 13 ? '.' : r < 16 ? '\n' : ' ');
    }
    text.resize(size);
    return text;
}

Bytes generatedRecords(std::size_t size, uint64_t seed) {
    Random random(seed);
    Bytes data;
    for (uint32_t id = 0; data.size() < size; ++id) {
        if (id % 256 == 255) {
            // Now and then a stretch of noise, which no model can predict.
            for (int i = 0; i < 512; ++i) data.push_back(static_cast<uint8_t>(random.next()));
            continue;
        }
        uint32_t value = 1000 + id * 3 + random.below(5);
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(value >> (8 * k)));
        data.push_back(static_cast<uint8_t>(random.below(4)));
        for (int k = 0; k < 7; ++k) data.push_back(static_cast<uint8_t>("ABCD"[random.below(4)]));
        data.push_back(0);
    }
    data.resize(size);
    return data;
}

struct Sample {
    std::string name;
    Bytes data;
    Bytes archive;
    std::vector<std::size_t> blockStarts;  // offsets of the block headers in the archive
    std::vector<std::size_t> frameStarts;  // the segmented form: offsets of the frames, then of the trailer
};

uint64_t bigEndian(const Bytes& bytes, std::size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes[at + i];
    return v;
}

// The frames follow the 17-byte header; each gives its coded length, and a
// zero length marks the trailer.
std::vector<std::size_t> findFrameStarts(const Bytes& archive) {
    std::vector<std::size_t> starts;
    std::size_t at = 17;
    for (; bigEndian(archive, at) != 0; at += 28 + bigEndian(archive, at + 8)) starts.push_back(at);
    starts.push_back(at);
    return starts;
}

// Offsets of the block headers: the decoder reads a header exactly when it
// is due, so the position before such a call is where the header starts.
std::vector<std::size_t> findBlockStarts(const Bytes& archive) {
    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::ArchiveHeader header;
    zubrix::detail::readArchiveHeader(in, header);
    auto decoder = std::make_unique<zubrix::detail::BlockDecoder>(in);
    std::vector<std::size_t> starts;
    if (header.size == 0 || !decoder->predictor().create(zubrix::detail::modelSizeForDigit(header.digit))) return starts;
    for (int64_t bit = 0; bit < 8 * int64_t{header.size}; ++bit) {
        if (decoder->itemsLeft() == 0) starts.push_back(static_cast<std::size_t>(in.position()));
        decoder->decodeBit();
    }
    return starts;
}

bool compress(const Bytes& data, int digit, uint64_t segmentSize, Bytes& archive) {
    zubrix::detail::ByteReader in(data.data(), data.size());
    auto out = std::make_unique<zubrix::detail::ByteWriter>(archive);
    if (segmentSize == 0)
        return zubrix::detail::compressStream(in, *out, digit, static_cast<int64_t>(data.size())).status ==
               zubrix::detail::RunStatus::ok;
    zubrix::detail::SegmentedHeader header{digit, segmentSize};
    return zubrix::detail::compressSegmented(in, *out, header, static_cast<int64_t>(data.size()), {2, 0}).status ==
           zubrix::detail::RunStatus::ok;
}

// Decompresses one damaged archive and tells how it went.
Outcome decompressOne(const Bytes& archive, const Bytes& original) {
    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::AnyArchiveHeader header;
    if (zubrix::detail::readAnyArchiveHeader(in, header).status != zubrix::detail::RunStatus::ok) return detected;
    Bytes restored;
    auto out = std::make_unique<zubrix::detail::ByteWriter>(restored);
    zubrix::detail::RunResult result =
        zubrix::detail::decompressArchives(in, *out, header, {1, 0}, {}, zubrix::detail::Members::all);
    out->flush();
    // A failed run of the segmented form may only have written a true
    // beginning of the input; anything else counts as silent damage.
    bool beginning = restored.size() <= original.size() && std::equal(restored.begin(), restored.end(), original.begin());
    if (result.status != zubrix::detail::RunStatus::ok)
        return beginning || header.form == zubrix::detail::ArchiveForm::single ? detected : silent;
    return restored == original ? unchanged : silent;
}

// The outcome of the case a child was at when it ended other than normally.
Outcome outcomeOf(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? hung : crashed;
}

struct Case {
    std::string kind;    // truncation, bit flip, overwrite
    std::string region;  // where the damage starts
    std::string what;    // a description for the list of silent cases
    Bytes archive;
};

// Runs in the child: decompresses cases [first, end) and writes each
// outcome as one byte to `report`, with a fresh time bound for each.
[[noreturn]] void decompressBatch(const std::vector<Case>& cases, std::size_t first, std::size_t end,
                                  const Bytes& original, int report) {
    for (std::size_t i = first; i < end; ++i) {
        alarm(kTimeLimitSeconds);
        auto outcome = static_cast<uint8_t>(decompressOne(cases[i].archive, original));
        if (write(report, &outcome, 1) != 1) _exit(kExitBroken);
    }
    _exit(0);
}

struct Tally {
    int counts[outcomeCount] = {};
    int total() const {
        int sum = 0;
        for (int c : counts) sum += c;
        return sum;
    }
};

std::string segmentedRegionOf(const Sample& sample, std::size_t offset) {
    if (offset < 17) return "segmented header";
    const std::vector<std::size_t>& starts = sample.frameStarts;
    if (offset >= starts.back()) return "trailer";
    for (std::size_t start : starts)
        if (offset >= start && offset < start + 28) return "frame: lengths, checksum";
    std::size_t frame = *(std::upper_bound(starts.begin(), starts.end(), offset) - 1);
    if (offset < frame + 28 + 8) return "segment: single-form header";
    return "segment: blocks";
}

std::string regionOf(const Sample& sample, std::size_t offset) {
    if (!sample.frameStarts.empty()) return segmentedRegionOf(sample, offset);
    if (offset < 4) return "archive header: signature, digit";
    if (offset < 8) return "archive header: size";
    const std::vector<std::size_t>& starts = sample.blockStarts;
    for (std::size_t b = 0; b < starts.size(); ++b) {
        std::size_t headerSize = (sample.archive[starts[b]] & 0x80) ? 6 : 3;
        if (offset >= starts[b] && offset < starts[b] + headerSize) return "block header";
    }
    if (!starts.empty() && offset >= starts.back()) {
        return sample.archive.size() - offset <= 4 ? "code bytes: last 4 of the archive" : "code bytes: last block";
    }
    return "code bytes: earlier blocks";
}

// Lengths 0..31, lengths around every block header, and a spread of the
// rest; every length when everyLength is set.
void addTruncations(const Sample& sample, bool everyLength, std::vector<Case>& cases) {
    std::size_t size = sample.archive.size();
    std::map<std::size_t, bool> lengths;
    for (std::size_t n = 0; everyLength && n < size; ++n) lengths[n] = true;
    for (std::size_t n = 0; n < 32 && n < size; ++n) lengths[n] = true;
    for (std::size_t start : sample.blockStarts)
        for (std::size_t n = start > 2 ? start - 2 : 0; n < start + 8 && n < size; ++n) lengths[n] = true;
    for (int i = 1; i <= 24; ++i) lengths[size * i / 25] = true;
    for (std::size_t n = size > 8 ? size - 8 : 0; n < size; ++n) lengths[n] = true;
    for (const auto& entry : lengths) {
        std::size_t n = entry.first;
        Bytes cut(sample.archive.begin(), sample.archive.begin() + static_cast<std::ptrdiff_t>(n));
        cases.push_back({"truncation", n < 8 ? "within the archive header" : regionOf(sample, n - 1),
                         "cut to " + std::to_string(n) + " bytes", cut});
    }
}

// Every bit of the archive header, of every block header and of the last 4
// bytes; elsewhere one random bit at each of a spread of offsets, or every
// bit when everyBitOfArchive is set.
void addBitFlips(const Sample& sample, bool everyBitOfArchive, Random& random, std::vector<Case>& cases) {
    std::size_t size = sample.archive.size();
    std::map<std::size_t, bool> everyBit;
    for (std::size_t i = 0; i < 8; ++i) everyBit[i] = true;
    for (std::size_t start : sample.blockStarts) {
        std::size_t headerSize = (sample.archive[start] & 0x80) ? 6 : 3;
        for (std::size_t i = 0; i < headerSize; ++i) everyBit[start + i] = true;
    }
    for (std::size_t i = size > 4 ? size - 4 : 0; i < size; ++i) everyBit[i] = true;
    for (std::size_t i = 0; everyBitOfArchive && i < size; ++i) everyBit[i] = true;
    auto flip = [&](std::size_t offset, int bit) {
        Bytes damaged = sample.archive;
        damaged[offset] ^= static_cast<uint8_t>(1 << bit);
        cases.push_back({"bit flip", regionOf(sample, offset),
                         "bit " + std::to_string(bit) + " of byte " + std::to_string(offset), damaged});
    };
    for (const auto& entry : everyBit)
        for (int bit = 0; bit < 8; ++bit) flip(entry.first, bit);
    for (int i = 0; i < 96; ++i) {
        std::size_t offset = 8 + (size - 8) * static_cast<std::size_t>(i) / 96;
        if (!everyBit.count(offset)) flip(offset, static_cast<int>(random.below(8)));
    }
}

// Runs of 1, 4, 16 and 64 bytes, each byte changed, at a spread of offsets.
void addOverwrites(const Sample& sample, Random& random, std::vector<Case>& cases) {
    std::size_t size = sample.archive.size();
    for (std::size_t run : {1, 4, 16, 64}) {
        if (run >= size) continue;
        for (int i = 0; i < 8; ++i) {
            std::size_t offset = (size - run) * static_cast<std::size_t>(i) / 7;
            Bytes damaged = sample.archive;
            for (std::size_t k = 0; k < run; ++k) damaged[offset + k] ^= static_cast<uint8_t>(1 + random.below(255));
            cases.push_back({"overwrite", regionOf(sample, offset),
                             std::to_string(run) + " bytes at " + std::to_string(offset), damaged});
        }
    }
}

// The size field lowered onto every block boundary below the size (0
// included), where the blocks before it are whole and sound, and to two
// sizes between boundaries.
void addLoweredSizes(const Sample& sample, std::vector<Case>& cases) {
    const uint32_t size = static_cast<uint32_t>(sample.data.size());
    std::vector<uint32_t> sizes;
    for (uint32_t boundary = 0; boundary < size; boundary += 65536) sizes.push_back(boundary);
    for (uint32_t lowered : {size - 1, size / 2})
        if (lowered % 65536 != 0) sizes.push_back(lowered);
    for (uint32_t lowered : sizes) {
        Bytes damaged = sample.archive;
        for (int k = 0; k < 4; ++k) damaged[4 + k] = static_cast<uint8_t>(lowered >> (24 - 8 * k));
        cases.push_back({"lowered size", "archive header: size", "size " + std::to_string(lowered), damaged});
    }
}

// Bytes after the last block: one byte of each of a few values, four bytes,
// an empty block, and the archive a second time with its signature spoiled
// (whole, it would be a second archive, restored after the first).
void addAppendedBytes(const Sample& sample, std::vector<Case>& cases) {
    Bytes spoiled = sample.archive;
    spoiled[2] = 'x';
    const Bytes tails[] = {{0x00}, {0xFF}, {0x80}, {0x10}, {0, 0, 0, 0}, {0x80, 0x10, 0, 0, 0, 0}, spoiled};
    for (const Bytes& tail : tails) {
        Bytes damaged = sample.archive;
        damaged.insert(damaged.end(), tail.begin(), tail.end());
        cases.push_back({"appended bytes", "after the last block", std::to_string(tail.size()) + " bytes appended",
                         damaged});
    }
}

// Decompresses every case in child processes, a batch in each and several
// at a time. A child that dies marks the case it was at; the rest of its
// batch goes to a new child.
std::vector<Outcome> runAll(const std::vector<Case>& cases, const Bytes& original) {
    struct Child {
        std::size_t first, end;
        int report;
    };
    std::vector<Outcome> outcomes(cases.size(), crashed);
    std::map<pid_t, Child> running;
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    for (std::size_t first = cases.size(); first > 0;) {
        std::size_t begin = first > kBatch ? first - kBatch : 0;
        batches.emplace_back(begin, first);
        first = begin;
    }
    cpu_set_t cpus;
    int parallel = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    while (!batches.empty() || !running.empty()) {
        while (!batches.empty() && static_cast<int>(running.size()) < parallel) {
            auto [first, end] = batches.back();
            batches.pop_back();
            int pipeEnds[2];
            std::fflush(stdout);
            if (pipe(pipeEnds) != 0) {
                std::perror("pipe");
                std::exit(2);
            }
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                std::exit(2);
            }
            if (pid == 0) {
                close(pipeEnds[0]);
                decompressBatch(cases, first, end, original, pipeEnds[1]);
            }
            close(pipeEnds[1]);
            running[pid] = {first, end, pipeEnds[0]};
        }
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0) {
            std::perror("wait");
            std::exit(2);
        }
        Child child = running[pid];
        running.erase(pid);
        // The outcomes are fewer than a pipe holds, so the child never waited to write.
        uint8_t reported[kBatch];
        std::size_t done = 0;
        for (ssize_t got = 1; got > 0 && done < sizeof reported; done += static_cast<std::size_t>(got))
            if ((got = read(child.report, reported + done, sizeof reported - done)) <= 0) break;
        close(child.report);
        for (std::size_t i = 0; i < done; ++i) outcomes[child.first + i] = static_cast<Outcome>(reported[i]);
        std::size_t at = child.first + done;
        if (at < child.end) {
            outcomes[at] = outcomeOf(status);
            if (at + 1 < child.end) batches.emplace_back(at + 1, child.end);
        }
    }
    return outcomes;
}

bool readFile(const char* name, Bytes& data) {
    std::ifstream file(name, std::ios::binary);
    if (!file) return false;
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

void printTally(const std::string& label, const Tally& tally) {
    std::printf("%-36s %6d", label.c_str(), tally.total());
    for (int c : tally.counts) std::printf(" %9d", c);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int digit = '0';
    bool everyBit = false;
    uint64_t segmentSize = 0;
    double minFlipDetection = 0;
    std::vector<Sample> samples;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--digit" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 && argv[i + 1][0] >= '0' &&
            argv[i + 1][0] <= '9') {
            digit = argv[++i][0];
        } else if (arg == "--every-bit") {
            everyBit = true;
        } else if (arg == "--segment-size" && i + 1 < argc && std::atoll(argv[i + 1]) > 0) {
            segmentSize = static_cast<uint64_t>(std::atoll(argv[++i]));
            everyBit = true;
        } else if (arg == "--min-flip-detection" && i + 1 < argc) {
            minFlipDetection = std::atof(argv[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: zubrix_corruption [--digit N] [--every-bit] [--segment-size BYTES] "
                         "[--min-flip-detection PERCENT] [FILE...]\n");
            return 2;
        } else {
            Sample sample;
            sample.name = arg.substr(arg.find_last_of('/') + 1);
            if (!readFile(argv[i], sample.data) || sample.data.empty()) {
                std::fprintf(stderr, "zubrix_corruption: cannot read %s, or it is empty\n", argv[i]);
                return 2;
            }
            samples.push_back(sample);
        }
    }
    if (samples.empty() && segmentSize != 0) {
        // Three segments, the last a short one; two, the last of one byte.
        samples.push_back({"generated text, 3 segments", generatedText(2 * segmentSize + segmentSize / 2, 4), {}, {}, {}});
        samples.push_back({"generated records, 2 segments", generatedRecords(segmentSize + 1, 5), {}, {}, {}});
    }
    if (samples.empty()) {
        samples.push_back({"generated text", generatedText(16000, 1), {}, {}, {}});
        samples.push_back({"generated binary records", generatedRecords(16000, 2), {}, {}, {}});
        // 2 full blocks and 1,024 bytes: the size 0x20400 is one bit flip away
        // from a block boundary, the one header damage the format cannot show.
        samples.push_back({"generated text, 3 blocks", generatedText(2 * 65536 + 1024, 3), {}, {}, {}});
    }

    std::map<std::string, Tally> byKind;
    std::map<std::string, Tally> byRegion;  // bit flips only
    std::vector<std::string> silentCases;
    Random random(12345);
    for (Sample& sample : samples) {
        if (!compress(sample.data, digit, segmentSize, sample.archive)) {
            std::fprintf(stderr, "zubrix_corruption: %s does not compress\n", sample.name.c_str());
            return 2;
        }
        if (segmentSize == 0)
            sample.blockStarts = findBlockStarts(sample.archive);
        else
            sample.frameStarts = findFrameStarts(sample.archive);
        std::vector<Case> cases;
        // The sound archive first: it must restore the input, or the tool itself is broken.
        cases.push_back({"sound", "", "", sample.archive});
        addTruncations(sample, segmentSize != 0, cases);
        addBitFlips(sample, everyBit, random, cases);
        addOverwrites(sample, random, cases);
        if (segmentSize == 0) addLoweredSizes(sample, cases);
        addAppendedBytes(sample, cases);
        std::vector<Outcome> outcomes = runAll(cases, sample.data);
        std::size_t parts = segmentSize != 0 ? sample.frameStarts.size() - 1 : sample.blockStarts.size();
        std::printf("%s: %zu bytes, archive %zu bytes in %zu %s, %zu damaged archives\n", sample.name.c_str(),
                    sample.data.size(), sample.archive.size(), parts, segmentSize != 0 ? "segments" : "blocks",
                    cases.size() - 1);
        if (outcomes[0] != unchanged) {
            std::printf("FAIL: the sound archive of %s did not restore it (%s)\n", sample.name.c_str(),
                        kOutcomeNames[outcomes[0]]);
            return 1;
        }
        for (std::size_t i = 1; i < cases.size(); ++i) {
            byKind[cases[i].kind].counts[outcomes[i]]++;
            if (cases[i].kind == "bit flip") byRegion[cases[i].region].counts[outcomes[i]]++;
            if (outcomes[i] != detected && outcomes[i] != unchanged)
                silentCases.push_back(sample.name + ": " + cases[i].kind + ", " + cases[i].what + " (" +
                                      cases[i].region + "): " + kOutcomeNames[outcomes[i]]);
        }
    }

    std::printf("\n%-36s %6s", "kind", "cases");
    for (const char* name : kOutcomeNames) std::printf(" %9s", name);
    std::printf("\n");
    for (const char* kind : {"truncation", "bit flip", "overwrite", "lowered size", "appended bytes"})
        printTally(kind, byKind[kind]);
    std::printf("\nbit flips by region:\n");
    for (const auto& entry : byRegion) printTally("  " + entry.first, entry.second);
    if (!silentCases.empty()) {
        std::printf("\nundetected damage that changed the output, and failures:\n");
        for (const std::string& line : silentCases) std::printf("  %s\n", line.c_str());
    }

    bool ok = true;
    for (const auto& entry : byKind) {
        if (entry.second.counts[crashed] + entry.second.counts[hung] > 0) {
            std::printf("FAIL: %s cases crashed or hung\n", entry.first.c_str());
            ok = false;
        }
    }
    for (const char* kind : {"truncation", "lowered size", "appended bytes"}) {
        const Tally& tally = byKind[kind];
        if (tally.counts[detected] != tally.total()) {
            std::printf("FAIL: %d cases of %s went undetected\n", tally.total() - tally.counts[detected], kind);
            ok = false;
        }
    }
    const Tally& flips = byKind["bit flip"];
    double flipDetection = 100.0 * flips.counts[detected] / std::max(1, flips.total());
    std::printf("\nbit flips detected: %.2f%% (at least %.2f%% required)\n", flipDetection, minFlipDetection);
    if (flipDetection < minFlipDetection) {
        std::printf("FAIL: bit-flip detection below %.2f%%\n", minFlipDetection);
        ok = false;
    }
    return ok ? 0 : 1;
}
