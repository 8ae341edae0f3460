// PBKDF2 of PKCS #5 version 2.0 (RFC 2898) with HMAC-SHA1 as the pseudo-random function.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx {

// Writes key_length bytes to key and returns 0, or returns -1 without writing when refused:
// no iterations, no key length, an empty salt or one longer than 2^32 - 5 bytes, a key
// longer than (2^32 - 1) * 20 bytes (the block counter would wrap), or a null pointer with
// a non-zero length. An empty password is fine.
constexpr uint64_t PBKDF2_MAX_KEY = 0xffffffffull * 20;
constexpr uint64_t PBKDF2_MAX_SALT = 0xffffffffull - 4;

int pkcs5_pbkdf2(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length, uint8_t* key,
                 size_t key_length, uint64_t iterations);

}  // namespace kvx
