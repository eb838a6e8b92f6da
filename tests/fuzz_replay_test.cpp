// Runs one fuzz target over every input kept for it in the repository: its
// seeds, the corpus of past campaigns and the inputs of past findings
// (fuzz/seeds/NAME, fuzz/corpus/NAME, fuzz/regressions/NAME). It aborts on
// any outcome it does not allow; the sanitizer build checks every run too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> keptInputs() {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"seeds", "corpus", "regressions"}) {
        std::filesystem::path directory = std::filesystem::path(ZUBRIX_FUZZ_DIR) / kind / ZUBRIX_FUZZ_TARGET;
        if (!std::filesystem::is_directory(directory)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, EveryKeptInputEndsAsTheTargetRequires) {
    std::vector<std::filesystem::path> files = keptInputs();
    ASSERT_FALSE(files.empty()) << "no inputs kept for " << ZUBRIX_FUZZ_TARGET;
    for (const auto& file : files) {
        // Named before it runs: an abort ends the test without a report.
        std::printf("%s\n", file.c_str());
        std::fflush(stdout);
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(in.bad()) << file;
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
}

}  // namespace
