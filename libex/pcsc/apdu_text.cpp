#include "libex/pcsc/apdu_text.h"

#include <cstdint>

namespace kvx::pcsc {

bool carries_reference_data(std::string_view apdu) {
    if (apdu.size() < 2) return false;
    switch (static_cast<uint8_t>(apdu[1])) {
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x26:
    case 0x28:
    case 0x2C:
        return true;
    default:
        return false;
    }
}

namespace {

// 00 hi lo counts as an extended Lc only when the command is exactly that long (with or
// without a two-byte Le); otherwise the two bytes after a zero Lc may be data.
bool has_extended_lc(std::string_view apdu) {
    if (apdu.size() < 8 || apdu[4] != 0) return false;
    const size_t length = static_cast<size_t>(static_cast<uint8_t>(apdu[5])) << 8 | static_cast<uint8_t>(apdu[6]);
    return length != 0 && (apdu.size() == 7 + length || apdu.size() == 9 + length);
}

}  // namespace

std::string masked_apdu_text(std::string_view apdu) {
    static const char digits[] = "0123456789abcdef";
    // Header CLA INS P1 P2, then Lc: one byte, or three (00 hi lo) in the extended form.
    // Everything after it is masked, Le included: a wrong Lc must not uncover PIN bytes.
    size_t shown = apdu.size() < 5 ? apdu.size() : 5;
    if (has_extended_lc(apdu)) shown = 7;
    std::string text;
    for (size_t i = 0; i < apdu.size(); ++i) {
        if (i < shown) {
            const auto byte = static_cast<uint8_t>(apdu[i]);
            const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
            text.append(escaped, 4);
        } else {
            text += "**";
        }
    }
    return text;
}

}  // namespace kvx::pcsc
