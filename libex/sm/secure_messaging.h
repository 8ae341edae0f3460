// Secure messaging of command and response APDUs in the ISO/IEC 7816-4 style: the data
// enciphered with 3DES-CBC (zero IV, ISO/IEC 9797-1 padding method 2) in a 0x87 object, and a
// retail MAC (ISO/IEC 9797-1 MAC algorithm 3) over nonce block, header block and payload
// object in a 0x8E object. Keys are 24 bytes, nonce blocks 8; nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/secret.h"
#include "services/iso9797.h"

namespace kvx::sm {

// The longest data field sm_encode protects: with more, the protected command's Lc' would
// not fit in its one length byte (239 data bytes pad to 240, and Lc' = 240 + 13 = 253).
inline constexpr size_t kSmMaxCommandData = 239;

// The ENC key enciphers and deciphers the data, the MAC key computes the MACs.
struct SmKeys {
    iso9797::Des3Key enc;
    iso9797::Des3Key mac;
};

// A plain command APDU as secure messaging reads it: its first four bytes, its data field and
// its Le (0 when it has none). The views point into the caller's APDU.
struct CommandApdu {
    const uint8_t* header = nullptr;
    iso9797::ByteView data;
    unsigned le = 0;
};

// With 5 bytes, Lc is 0 and Le is byte 4; with more, Lc is byte 4 and Le the last byte when
// the APDU is exactly Lc + 6 bytes long (bytes after the data field are otherwise ignored).
// No value for an APDU shorter than 5 bytes or holding fewer data bytes than Lc announces.
std::optional<CommandApdu> parse_command(iso9797::ByteView apdu);

// The protected command; no value when the data field is longer than kSmMaxCommandData or a
// cipher operation fails.
std::optional<std::vector<uint8_t>> securemessaging_encode(const SmKeys& keys, const uint8_t nonce[8],
                                                           const CommandApdu& command);

struct SmDecoded {
    SecretBuffer data;    // the payload's data, deciphered from a 0x87 object
    bool mac_ok = false;  // no 0x8E object, or its first 8 bytes equal the computed MAC
};

// Checks and unwraps a response (TLV objects, then SW1 SW2) to the command whose first four
// bytes are header. No value on any failure; the reason is in the log.
std::optional<SmDecoded> securemessaging_decode(const SmKeys& keys, const uint8_t nonce[8], const uint8_t header[4],
                                                iso9797::ByteView response);

}  // namespace kvx::sm
