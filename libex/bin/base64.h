// Base64 with the RFC 4648 alphabet and "=" padding. The encoder writes one line, however
// long; the decoder skips every character outside the alphabet and never fails.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kvx::bin {

constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
// At least the decoded size of n characters, whatever they are.
constexpr size_t base64_decoded_bound(size_t n) { return n / 4 * 3 + 2; }

// Writes base64_encoded_size(n) characters to out.
void base64_encode(const unsigned char* in, size_t n, char* out);
// Writes at most base64_decoded_bound(n) bytes to out and returns how many it wrote. A final
// group of 2 characters gives 1 byte, of 3 characters 2 bytes, of 1 character nothing.
size_t base64_decode(const char* in, size_t n, unsigned char* out);

std::string base64_encode(std::string_view in);
std::string base64_decode(std::string_view in);

}  // namespace kvx::bin
