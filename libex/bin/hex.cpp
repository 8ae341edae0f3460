#include "libex/bin/hex.h"

namespace kvx::bin {
namespace {

constexpr char digits[] = "0123456789ABCDEF";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':'; }

}  // namespace

std::string hex_encode(std::string_view bytes, std::string_view separator) {
    std::string out;
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * 2 + (bytes.size() - 1) * separator.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

HexDecoded hex_decode(std::string_view text) {
    HexDecoded result;
    result.bytes.reserve(text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        const int high = digit_value(text[i]);
        if (high < 0) {
            result.bad_position = i + 1;
            break;
        }
        if (i + 1 == text.size()) {
            result.bad_position = i + 1;
            break;
        }
        const int low = digit_value(text[i + 1]);
        if (low < 0) {
            result.bad_position = i + 2;
            break;
        }
        result.bytes += static_cast<char>(high << 4 | low);
        i += 2;
    }
    if (result.bad_position != 0) result.bytes.clear();
    return result;
}

}  // namespace kvx::bin
