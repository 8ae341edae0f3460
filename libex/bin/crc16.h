// CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection and no final XOR (the
// CRC catalogue's CRC-16/CCITT-FALSE, check value 0x29B1 over "123456789").
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx::bin {

// register_value lets a long input be fed in pieces: pass the previous result.
uint16_t crc16(const unsigned char* data, size_t n, uint16_t register_value = 0xFFFF);

}  // namespace kvx::bin
