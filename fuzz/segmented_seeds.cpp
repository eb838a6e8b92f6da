// Writes the seed inputs of segmented_fuzzer into the directory given: small
// segmented archives made by the library from generated data, each behind
// the fuzzer's mode byte. Run by fuzz/make-seeds.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zubrix/zubrix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds repeatable sample text by appending whole words until the length is reached, with no
// random source, so every run gives the same bytes.
Bytes text(std::size_t size) {
    static const char* const words[] = {"the ", "quick ", "brown ", "fox ", "jumps\n", "over ", "lazy ", "dogs, "};
    Bytes data;
    for (unsigned i = 0; data.size() < size; i = i * 7 + 3) {
        std::string word = words[i % 8];
        data.insert(data.end(), word.begin(), word.end());
    }
    // The last word may overshoot; cutting to the exact size keeps the segment counts below true.
    data.resize(size);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: segmented_seeds DIRECTORY\n");
        return 2;
    }
    // Sizes are picked around segment boundaries: 700 bytes at 300 give 300, 300 and 100; 300 at
    // 300 fill one segment exactly; 2000 at 512 give three full segments and one of 464.
    const struct {
        const char* name;
        Bytes data;
        uint64_t segmentSize;
    } inputs[] = {
        {"empty", {}, 100},
        {"one-byte", {'A'}, 100},
        {"text-3-segments", text(700), 300},
        {"text-1-segment", text(300), 300},
        {"zeros-4-segments", Bytes(2000, 0), 512},
    };
    for (const auto& input : inputs) {
        zubrix::Options options;
        // A nonzero segment size alone selects the segmented form.
        options.segmentSize = input.segmentSize;
        options.threads = 1;
        Bytes archive;
        if (!zubrix::compress(input.data, archive, 0, options).ok()) return 1;
        for (uint8_t mode : {0, 1, 3}) {
            std::string path = std::string(argv[1]) + "/" + input.name + "-" + std::to_string(mode) + ".zbs";
            std::ofstream file(path, std::ios::binary);
            file.put(static_cast<char>(mode));
            file.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
            // A failed open leaves the stream failed through both writes, so this one test also
            // catches a missing directory.
            if (!file) return 1;
        }
    }
    return 0;
}
