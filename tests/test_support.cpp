/*
 * Turns a size and a seed into repeatable test data, converts bytes to and from text, and runs the
 * stream codec between memory buffers. The seeded builders create their own Generator from the
 * seed, so no state passes between calls and equal arguments give equal bytes. The codec wrappers
 * put a ByteReader over the input and a ByteWriter over the result's bytes, then return status,
 * output and consumed count together. The rest builds archive headers and handles temporary files.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "archive/members.h"

namespace zubrix::detail::test {

namespace {

// xorshift64*: small, fast and the same everywhere.
class Generator {
public:
    // The 32-bit seed changes only the low half of the constant, so the state can't start at zero,
    // where xorshift would stay forever.
    explicit Generator(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) { next(); }
    uint32_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    // n must not be zero.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_;
};

}  // namespace

Bytes hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Digits pair up across blanks, and an odd last digit is dropped: "6B 5" gives {0x6B}. A pair
    // such as "GG" makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const Bytes& bytes) {
    std::string text;
    // Two digits, a blank and the terminating null.
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        text += cell;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes randomBytes(std::size_t size, uint32_t seed) {
    Generator g(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(g.next() >> 24);
    return bytes;
}

Bytes englishText(std::size_t size, uint32_t seed) {
    static const char* const words[] = {
        "the",   "of",     "and",   "to",     "in",      "a",     "is",      "that",   "for",   "it",
        "as",    "was",    "with",  "be",     "by",      "on",    "not",     "he",     "this",  "are",
        "or",    "his",    "from",  "at",     "which",   "but",   "have",    "an",     "had",   "they",
        "you",   "were",   "their", "one",    "all",     "we",    "can",     "her",    "has",   "there",
        "been",  "if",     "more",  "when",   "will",    "would", "who",     "so",     "no",    "compressor",
        "model", "context", "mixer", "predict", "archive", "block", "history", "weight", "match", "probability"};
    // The number and order of draws shape the text: one more draw, or a changed word list, alters
    // the output for a seed and its fingerprint.
    Generator g(seed);
    Bytes text;
    bool sentenceStart = true;
    while (text.size() < size) {
        std::string word = words[g.below(sizeof words / sizeof *words)];
        // Subtracting 32 capitalises ASCII lower case only, so each listed word must start with a
        // small letter.
        if (sentenceStart) word[0] = static_cast<char>(word[0] - 32);
        if (g.below(50) == 0) word = std::to_string(g.below(2000));
        text.insert(text.end(), word.begin(), word.end());
        uint32_t r = g.below(20);
        sentenceStart = r == 0;
        if (r == 0)
            text.push_back('.');
        else if (r == 1)
            text.push_back(',');
        text.push_back(g.below(12) == 0 ? '\n' : ' ');
    }
    // The last word usually overshoots, so the text may end mid-word.
    text.resize(size);
    return text;
}

Bytes binaryRecords(std::size_t size, uint32_t seed) {
    Generator g(seed);
    Bytes bytes;
    for (uint32_t record = 0; bytes.size() < size; ++record) {
        // Record 2 starts with 2 and 1006; the latter is stored low byte first as EE 03 00 00.
        uint32_t fields[4] = {record, record * 3 + 1000, g.below(16), 0xFFFF0000u | g.below(256)};
        for (uint32_t field : fields)
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(field >> (8 * k)));
    }
    bytes.resize(size);
    return bytes;
}

Bytes repeated(const std::string& pattern, std::size_t size) {
    Bytes bytes(size);
    // The pattern must not be empty unless size is 0.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
    return bytes;
}

uint64_t fingerprint(const Bytes& bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

Coded compress(const Bytes& input, int digit) {
    return compress(input, digit, static_cast<int64_t>(input.size()));
}

Coded compress(const Bytes& input, int digit, int64_t measuredSize) {
    Coded coded;
    ByteReader in(input.data(), input.size());
    {
        ByteWriter out(coded.bytes);
        coded.result = compressStream(in, out, digit, measuredSize);
        // Flushed whatever the status, while the writer still exists.
        out.flush();
    }
    coded.consumed = in.position();
    return coded;
}

Coded decompress(const Bytes& archive) {
    Coded coded;
    ByteReader in(archive.data(), archive.size());
    AnyArchiveHeader header;
    coded.result = readArchiveHeader(in, header.single);
    if (coded.result.status == RunStatus::ok) {
        ByteWriter out(coded.bytes);
        // The reader already stands past the first header, which is handed over parsed. This
        // result replaces the one from the header.
        coded.result = decompressArchives(in, out, header, WorkerLimits{1, 0}, {}, Members::all);
        out.flush();
    }
    // A negative count falls back to the reader's position.
    coded.consumed = coded.result.consumed >= 0 ? coded.result.consumed : in.position();
    return coded;
}

Bytes archiveHeader(int digit, uint32_t size) {
    // The digit is stored as a raw byte and the size high byte first: 1000 becomes 00 00 03 E8.
    return {'k', 'Z', 'a', static_cast<uint8_t>(digit), static_cast<uint8_t>(size >> 24),
            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zubrix-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is taken from the pattern only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace zubrix::detail::test
