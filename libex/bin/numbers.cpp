#include "libex/bin/numbers.h"

namespace kvx::bin {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool flags_from_text(std::string_view text, uint32_t* value) {
    *value = 0;
    if (text.empty()) return true;
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0') {
        if (text[1] == 'b' || text[1] == 'B')
            base = 2, i = 2;
        else if (text[1] == 'x' || text[1] == 'X')
            base = 16, i = 2;
    }
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // strtoul in base 16 takes its own "0x" when a hexadecimal digit follows it.
    if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit_value(text[i + 2]) < 16)
        i += 2;
    size_t first_digit = i;
    uint64_t v = 0;
    bool overflow = false;
    for (; i < text.size() && digit_value(text[i]) < base; ++i) {
        v = v * base + digit_value(text[i]);
        if (v > 0xFFFFFFFFu) overflow = true, v = 0xFFFFFFFFu;
    }
    if (i == first_digit || i != text.size()) return false;
    if (overflow)
        *value = 0xFFFFFFFFu;
    else
        *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

}  // namespace kvx::bin
