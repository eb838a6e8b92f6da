/*
 * Builds a printable copy of a name in one pass over its bytes, sending control bytes through
 * escape() and copying the rest.
 */
#include "cli/shown_name.h"

#include <cstdio>

namespace zubrix {

namespace {

void escape(std::string& shown, unsigned char byte) {
    switch (byte) {
        case '\n': shown += "\\n"; return;
        case '\t': shown += "\\t"; return;
        case '\r': shown += "\\r"; return;
        default: break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    shown += text;
}

}  // namespace

std::string shownName(const std::string& name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // Zero after the last byte, so a trailing C2 is copied. Bytes 80 to 9F alone prove
        // nothing: C3 80 is a letter.
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
            escape(shown, byte);
            escape(shown, next);
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            escape(shown, byte);
        } else {
            shown += name[i];
        }
    }
    return shown;
}

}  // namespace zubrix
