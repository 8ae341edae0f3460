#include "libex/bin/base64.h"

#include <cstdint>
#include <cstring>

namespace kvx::bin {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t skip = 0xFF;
// Set in a decoding table entry of a character outside the alphabet; above the 24 data bits.
constexpr uint32_t invalid = 1u << 24;

// The encoder looks up two characters per 12 bits of input; the decoder looks up each
// character already shifted into its place in a 24-bit group, so that one OR of four entries
// both assembles the group and tells whether any of the four characters must be skipped.
struct Tables {
    char pairs[4096][2];
    uint8_t value[256];
    uint32_t shifted[4][256];

    constexpr Tables() : pairs(), value(), shifted() {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = alphabet[i >> 6];
            pairs[i][1] = alphabet[i & 63];
        }
        for (int c = 0; c < 256; ++c) {
            value[c] = skip;
            for (int k = 0; k < 4; ++k) shifted[k][c] = invalid;
        }
        for (int v = 0; v < 64; ++v) {
            auto c = static_cast<unsigned char>(alphabet[v]);
            value[c] = static_cast<uint8_t>(v);
            for (int k = 0; k < 4; ++k) shifted[k][c] = static_cast<uint32_t>(v) << (18 - 6 * k);
        }
    }
};
constexpr Tables tables;

inline void put_group(unsigned char* out, uint32_t group) {
    out[0] = static_cast<unsigned char>(group >> 16);
    out[1] = static_cast<unsigned char>(group >> 8);
    out[2] = static_cast<unsigned char>(group);
}

}  // namespace

void base64_encode(const unsigned char* in, size_t n, char* out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, tables.pairs[group >> 12], 2);
        std::memcpy(out + 2, tables.pairs[group & 0xFFF], 2);
    }
    if (n - i == 1) {
        uint32_t group = uint32_t(in[i]) << 16;
        std::memcpy(out, tables.pairs[group >> 12], 2);
        out[2] = out[3] = '=';
    } else if (n - i == 2) {
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        std::memcpy(out, tables.pairs[group >> 12], 2);
        out[2] = alphabet[(group >> 6) & 63];
        out[3] = '=';
    }
}

size_t base64_decode(const char* text, size_t n, unsigned char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const auto& t = tables.shifted;
    unsigned char* start = out;
    size_t i = 0;
    uint32_t group = 0;
    int count = 0;  // characters in group
    while (i < n) {
        // Whole groups of four alphabet characters, the common case, go four at a time.
        if (count == 0) {
            for (; i + 4 <= n; i += 4, out += 3) {
                uint32_t g = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
                if (g & invalid) break;
                put_group(out, g);
            }
            if (i == n) break;
        }
        uint8_t v = tables.value[in[i++]];
        if (v == skip) continue;
        group = group << 6 | v;
        if (++count == 4) {
            put_group(out, group);
            out += 3;
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        *out++ = static_cast<unsigned char>(group >> 4);
    } else if (count == 3) {
        *out++ = static_cast<unsigned char>(group >> 10);
        *out++ = static_cast<unsigned char>(group >> 2);
    }
    return static_cast<size_t>(out - start);
}

std::string base64_encode(std::string_view in) {
    std::string out(base64_encoded_size(in.size()), '\0');
    base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    return out;
}

std::string base64_decode(std::string_view in) {
    std::string out(base64_decoded_bound(in.size()), '\0');
    out.resize(base64_decode(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

}  // namespace kvx::bin
