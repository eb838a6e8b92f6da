// Compresses a text in memory with the zubrix library, restores it, and
// shows the message for an input that is no archive.
#include <zubrix/zubrix.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
    std::string text = "In the beginning was the word, and the word was compressed. ";
    for (int i = 0; i < 8; ++i) text += text;
    std::vector<uint8_t> original(text.begin(), text.end()), archive, restored;

    zubrix::Result packed = zubrix::compress(original, archive, 2);
    zubrix::Result unpacked = zubrix::decompress(archive, restored);
    if (!packed || !unpacked || restored != original) {
        std::printf("round trip failed: %s\n", zubrix::message(packed ? unpacked : packed).c_str());
        return 1;
    }
    std::printf("zubrix %s: %zu -> %zu bytes, restored exactly\n", zubrix::version(), original.size(),
                archive.size());
    std::printf("decompressing the text itself: %s\n", zubrix::message(zubrix::decompress(original, restored)).c_str());
    return 0;
}
