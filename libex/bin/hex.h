// Hexadecimal text of binary strings: upper-case digits out, either case in, with blanks
// allowed between the digit pairs.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kvx::bin {

// Two upper-case digits per byte, the separator between bytes.
std::string hex_encode(std::string_view bytes, std::string_view separator = {});

struct HexDecoded {
    std::string bytes;
    size_t bad_position = 0;  // 1-based position of the first bad character; 0 when none
};

// Space, tab, line ends and ':' may stand between digit pairs, never inside one. A character
// that is neither names its own position; a text that ends inside a pair names the position of
// the digit left without its partner.
HexDecoded hex_decode(std::string_view text);

}  // namespace kvx::bin
