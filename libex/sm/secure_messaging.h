// Secure messaging of command and response APDUs in the ISO/IEC 7816-4 style: the data
// enciphered with 3DES-CBC (zero IV, ISO/IEC 9797-1 padding method 2) in a 0x87 object, and a
// retail MAC (ISO/IEC 9797-1 MAC algorithm 3) over nonce block, header block and payload
// object in a 0x8E object. Keys are 24 bytes, nonce blocks 8; nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::sm {

// The longest data field sm_encode protects: with more, the protected command's Lc' would
// not fit in its one length byte (239 data bytes pad to 240, and Lc' = 240 + 13 = 253).
inline constexpr size_t kSmMaxCommandData = 239;

// Protects the command whose first four bytes are apdu and whose data field is data[0..lc).
// le is the plain command's Le (0 when it has none). Fails, leaving out empty, when lc is
// above kSmMaxCommandData or a cipher operation fails.
bool securemessaging_encode(const uint8_t* mac_key, const uint8_t* enc_key, const uint8_t* nonce, const uint8_t* apdu,
                            const uint8_t* data, size_t lc, unsigned le, std::vector<uint8_t>* out);

struct SmDecoded {
    std::vector<uint8_t> data;
    bool mac_ok = false;  // no 0x8E object, or its first 8 bytes equal the computed MAC
    bool decoded = false;
};

// Checks and unwraps a response (TLV objects, then SW1 SW2) to the command whose first four
// bytes are apdu. False on any failure; the reason is in the log.
bool securemessaging_decode(const uint8_t* mac_key, const uint8_t* enc_key, const uint8_t* nonce, const uint8_t* apdu,
                            const uint8_t* response, size_t response_length, SmDecoded* out);

}  // namespace kvx::sm
