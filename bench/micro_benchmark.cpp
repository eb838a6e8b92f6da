// Per-bit micro benchmarks of the codec's parts, on generated English-like
// text (the same bytes on every run and machine):
//   ModelUpdate/N   BitPredictor::update for every bit, memory digit N
//   EncoderFlush    BlockEncoder::flush coding full blocks of items; the
//                   items come from the model, which runs outside the timing
//   Compress/N      the whole compressing run loop in memory (model + coder)
//   Decompress/N    the whole restoring run loop in memory (model + coder)
//   Stages/N        the threaded compressor's five stages, each run alone
//                   over the whole sample in its batches, one after another;
//                   a counter per stage gives its time per bit
// The decoder's own per-bit cost is Decompress/N less ModelUpdate/N: its
// bit step cannot run without the model, which it calls in the middle.
// Every figure is given as time per bit ("per_bit") beside the byte rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coder/block_encoder.h"
#include "coder/byte_stream.h"
#include "archive/archive.h"
#include "model/bit_predictor.h"
#include "model/context_stage.h"
#include "model/map_stage.h"
#include "model/match_stage.h"
#include "model/mixer_stage.h"
#include "toolkit/platform.h"

namespace {

constexpr std::size_t kSampleBytes = 512 * 1024;

// Text from a fixed vocabulary with word frequencies falling off like a
// natural language's, sentences, capitals, punctuation and lines of at most
// 72 characters, driven by a fixed-seed generator.
std::vector<uint8_t> generateText(std::size_t size) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* const kSyllables[] = {"the", "an", "or", "in", "er", "on", "at", "en", "es", "of",
                                             "ti", "ar", "st", "to", "it", "ou", "ea", "ha", "hi", "se",
                                             "me", "wa", "ly", "ing", "ed", "nd", "re", "co", "de", "pro"};
    constexpr int kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string word;
        int syllables = 1 + static_cast<int>(next() % 3) + (i > 200 ? 1 : 0);
        for (int s = 0; s < syllables; ++s) word += kSyllables[next() % kSyllableCount];
        words.push_back(word);
    }
    std::vector<uint8_t> text;
    text.reserve(size + 80);
    std::size_t lineStart = 0;
    bool sentenceStart = true;
    while (text.size() < size) {
        // Picks rank r with probability about 1/r: the reciprocal of a uniform number.
        uint64_t u = next() % 1000000 + 1;
        std::size_t rank = static_cast<std::size_t>(1000000 / u / 8) % words.size();
        std::string word = words[rank];
        if (sentenceStart) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if (text.size() - lineStart + word.size() + 1 > 72) {
            text.push_back('\n');
            lineStart = text.size();
        } else if (text.size() != lineStart) {
            text.push_back(' ');
        }
        text.insert(text.end(), word.begin(), word.end());
        uint64_t mark = next() % 16;
        sentenceStart = mark == 0;
        if (mark == 0) text.push_back('.');
        if (mark == 1) text.push_back(',');
    }
    text.resize(size);
    return text;
}

const std::vector<uint8_t>& sample() {
    static const std::vector<uint8_t> text = generateText(kSampleBytes);
    return text;
}

int digitOf(const benchmark::State& state) { return '0' + static_cast<int>(state.range(0)); }

void reportPerBit(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
    state.counters["per_bit"] = benchmark::Counter(static_cast<double>(8 * bytesPerIteration),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Feeds every bit of the text to the model. Compiled as the coder compiles
// its own loops around the model (once per instruction set).
ZUBRIX_MULTIVERSION ZUBRIX_NOINLINE void learn(zubrix::detail::BitPredictor& model, const std::vector<uint8_t>& text) {
    for (uint8_t byte : text)
        for (int i = 7; i >= 0; --i) model.update((byte >> i) & 1);
}

// Each iteration learns the sample from a fresh model; creating it is not timed.
void ModelUpdate(benchmark::State& state) {
    const std::vector<uint8_t>& text = sample();
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<zubrix::detail::BitPredictor>();
        if (!model->create(zubrix::detail::modelSizeForDigit(digitOf(state)), static_cast<int64_t>(text.size()))) {
            state.SkipWithError("out of memory");
            break;
        }
        state.ResumeTiming();
        learn(*model, text);
        benchmark::DoNotOptimize(model->pr());
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    reportPerBit(state, text.size());
}

// One encoder goes through the text a block at a time: filling a block
// (the model's work) is not timed, coding it is. Every iteration codes a
// new block of the text, so the iteration count is fixed.
constexpr int kFlushBlocks = 48;

void EncoderFlush(benchmark::State& state) {
    constexpr std::size_t kBlockBytes = zubrix::detail::BlockEncoder::kBlockItems / 8;
    const std::vector<uint8_t> text = generateText(kBlockBytes * kFlushBlocks);
    std::vector<uint8_t> archive;
    zubrix::detail::ByteWriter out(archive);
    zubrix::detail::BlockEncoder encoder(out);
    if (!encoder.create() ||
        !encoder.predictor().create(zubrix::detail::modelSizeForDigit('0'), static_cast<int64_t>(text.size()))) {
        state.SkipWithError("out of memory");
        return;
    }
    std::size_t position = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t end = position + kBlockBytes; position < end; ++position)
            for (int i = 7; i >= 0; --i) encoder.encodeBit((text[position] >> i) & 1);
        archive.clear();
        state.ResumeTiming();
        encoder.flush();
        out.flush();
    }
    reportPerBit(state, kBlockBytes);
}

void Compress(benchmark::State& state) {
    const std::vector<uint8_t>& text = sample();
    std::vector<uint8_t> archive;
    for (auto _ : state) {
        archive.clear();
        zubrix::detail::ByteReader in(text.data(), text.size());
        zubrix::detail::ByteWriter out(archive);
        zubrix::detail::RunResult result =
            zubrix::detail::compressStream(in, out, digitOf(state), static_cast<int64_t>(text.size()));
        if (result.status != zubrix::detail::RunStatus::ok) {
            state.SkipWithError("compression failed");
            break;
        }
    }
    reportPerBit(state, text.size());
}

// The archive of the sample at each digit, made once.
const std::vector<uint8_t>& archiveOf(int digit) {
    static std::map<int, std::vector<uint8_t>> archives;
    std::vector<uint8_t>& archive = archives[digit];
    if (archive.empty()) {
        zubrix::detail::ByteReader in(sample().data(), sample().size());
        zubrix::detail::ByteWriter out(archive);
        zubrix::detail::compressStream(in, out, digit, static_cast<int64_t>(sample().size()));
        out.flush();
    }
    return archive;
}

void Decompress(benchmark::State& state) {
    const std::vector<uint8_t>& archive = archiveOf(digitOf(state));
    std::vector<uint8_t> restored;
    for (auto _ : state) {
        restored.clear();
        zubrix::detail::ByteReader in(archive.data(), archive.size());
        zubrix::detail::ByteWriter out(restored);
        zubrix::detail::ArchiveHeader header;
        zubrix::detail::RunResult result = zubrix::detail::readArchiveHeader(in, header);
        if (result.status == zubrix::detail::RunStatus::ok) result = zubrix::detail::decompressStream(in, out, header);
        out.flush();
        if (result.status != zubrix::detail::RunStatus::ok || restored != sample()) {
            state.SkipWithError("the archive does not restore the sample");
            break;
        }
    }
    reportPerBit(state, sample().size());
}

// Runs `step` over the sample in the pipeline's batches of 512 bytes and
// returns the seconds it took.
template <class Step>
double timeInBatches(const std::vector<uint8_t>& text, Step step) {
    constexpr std::size_t kBatch = 512;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < text.size(); at += kBatch) {
        std::size_t count = std::min(kBatch, text.size() - at);
        step(at, count, at + count < text.size() ? text[at + count] : -1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs fresh stages; the iteration's time is the five stages'
// sum, and a counter gives each one's time per bit.
void Stages(benchmark::State& state) {
    using namespace zubrix::detail;
    const std::vector<uint8_t>& text = sample();
    const uint8_t* bytes = text.data();
    std::size_t bits = 8 * text.size();
    std::vector<ContextStates> states(bits);
    std::vector<MatchInputs> matches(bits);
    std::vector<MixerInputs> inputs(bits);
    std::vector<int16_t> mixed(bits);
    const char* names[5] = {"context", "match", "maps", "mixer", "refine_code"};
    double seconds[5] = {};
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t modelSize = modelSizeForDigit(digitOf(state));
        auto contexts = std::make_unique<ContextStage>();
        auto match = std::make_unique<MatchStage>();
        auto maps = std::make_unique<MapStage>();
        auto mixer = std::make_unique<MixerStage>();
        auto refine = std::make_unique<RefineStage>();
        std::vector<uint8_t> archive;
        ByteWriter out(archive);
        auto encoder = std::make_unique<BlockEncoder>(out);
        int64_t size = static_cast<int64_t>(text.size());
        if (!contexts->create(modelSize, size) || !match->create(modelSize, size) || !maps->create() ||
            !mixer->create() || !refine->create() || !encoder->create()) {
            state.SkipWithError("out of memory");
            break;
        }
        state.ResumeTiming();
        seconds[0] += timeInBatches(text, [&](std::size_t at, std::size_t count, int following) {
            contexts->inputsFor(bytes + at, count, following, &states[8 * at]);
        });
        seconds[1] += timeInBatches(text, [&](std::size_t at, std::size_t count, int following) {
            match->inputsFor(bytes + at, count, following, &matches[8 * at]);
        });
        seconds[2] += timeInBatches(text, [&](std::size_t at, std::size_t count, int) {
            maps->inputsFor(bytes + at, count, &states[8 * at], &matches[8 * at], &inputs[8 * at]);
        });
        seconds[3] += timeInBatches(text, [&](std::size_t at, std::size_t count, int) {
            mixer->mixesFor(bytes + at, count, &inputs[8 * at], &mixed[8 * at]);
        });
        seconds[4] += timeInBatches(text, [&](std::size_t at, std::size_t count, int) {
            encoder->encodeBytes(bytes + at, count, &mixed[8 * at], *refine);
        });
        encoder->flush();
    }
    for (int k = 0; k < 5; ++k)
        state.counters[names[k]] = benchmark::Counter(seconds[k] * 1e9 / static_cast<double>(bits),
                                                      benchmark::Counter::kAvgIterations);
    reportPerBit(state, text.size());
}

BENCHMARK(ModelUpdate)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(EncoderFlush)->Iterations(kFlushBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(Compress)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompress)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(Stages)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
