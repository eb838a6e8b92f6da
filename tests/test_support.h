// Helpers shared by the tests: seeded test data, hex byte strings, the codec
// run on memory, and temporary directories for the tests of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace zubrix::detail::test {

using Bytes = std::vector<uint8_t>;

// "6B 5A 61" -> {0x6B, 0x5A, 0x61}; blanks are ignored.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);
Bytes ascii(const std::string& text);

// Deterministic data of `size` bytes, the same on every platform.
Bytes randomBytes(std::size_t size, uint32_t seed);
Bytes englishText(std::size_t size, uint32_t seed);  // words, capitals, punctuation, line breaks
Bytes binaryRecords(std::size_t size, uint32_t seed);  // fixed-size records of counters and small integers
Bytes repeated(const std::string& pattern, std::size_t size);

// 64-bit FNV-1a, to pin long outputs in a few bytes of source.
uint64_t fingerprint(const Bytes& bytes);

// The codec on memory. compress() takes the measured size to be the input's size.
struct Coded {
    RunResult result;
    Bytes bytes;
    int64_t consumed = 0;  // bytes the run read from its input, as the run counts them
};
Coded compress(const Bytes& input, int digit);
Coded compress(const Bytes& input, int digit, int64_t measuredSize);
// Reads the header, then decompresses it and any archives after it; a
// header failure comes back as it is.
Coded decompress(const Bytes& archive);

Bytes archiveHeader(int digit, uint32_t size);
Bytes concat(Bytes a, const Bytes& b);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

}  // namespace zubrix::detail::test
