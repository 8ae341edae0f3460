// Conversions of texts to the 32-bit values of the bin library.
#pragma once
#include <cstdint>
#include <string_view>

namespace kvx::bin {

// Reads a flags text with the C strtoul rules for a 32-bit unsigned long: after a leading
// "0b"/"0B" (base 2) or "0x"/"0X" (base 16) when the text is longer than 2 characters, else in
// base 10; blanks and a sign may precede the digits, a value past 32 bits is 0xFFFFFFFF.
// The empty text is 0. False when there are no digits or characters remain after them.
bool flags_from_text(std::string_view text, uint32_t* value);

}  // namespace kvx::bin
