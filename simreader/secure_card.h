// Secure messaging on the card's side, in the dress kvx's sm library uses (ISO/IEC 7816-4:
// a 0x87 cryptogram or 0x81 plain object, and a retail MAC in 0x8E over nonce block, header
// block and payload object).
#pragma once
#include "simreader/card_description.h"

#include <functional>

namespace kvx::simreader {

// Secure messaging is indicated in the class byte; FF is the readers' own class.
inline bool is_protected_class(uint8_t cla) { return cla != 0xFF && (cla & 0x0C) == 0x0C; }

using PlainAnswer = std::function<Bytes(const Bytes& command)>;

// Checks and unwraps a protected command under nonce, has plain_answer answer the plain
// command, and protects that answer under the same nonce. A command that does not check out
// answers 6988 unprotected.
Bytes secure_answer(const SecureMessagingKeys& keys, const uint8_t nonce[8], const uint8_t* command, size_t size,
                    const PlainAnswer& plain_answer);

}  // namespace kvx::simreader
