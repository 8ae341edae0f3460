#include "libex/bin/crc16.h"

namespace kvx::bin {
namespace {

// Entry i is i * 256 after eight steps of the bitwise CRC.
struct Table {
    uint16_t entry[256];
    constexpr Table() : entry() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = i << 8;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
            entry[i] = static_cast<uint16_t>(r);
        }
    }
};
constexpr Table table;

}  // namespace

uint16_t crc16(const unsigned char* data, size_t n, uint16_t register_value) {
    unsigned r = register_value;
    for (size_t i = 0; i < n; ++i) r = (r << 8 ^ table.entry[(r >> 8 ^ data[i]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(r);
}

}  // namespace kvx::bin
