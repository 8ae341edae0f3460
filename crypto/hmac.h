// HMAC-SHA1 (RFC 2104). The key's two padded blocks are hashed once, so a key serves any
// number of messages at two compressions each for short ones.
#pragma once
#include "crypto/sha.h"

#include <cstddef>
#include <cstdint>

namespace kvx {

constexpr size_t HMAC_SHA1_SIZE = 20;
constexpr size_t HMAC_SHA1_BLOCK = 64;

struct HmacSha1Key {
    uint32_t inner[5];  // SHA-1 state after the block key ^ 0x36...
    uint32_t outer[5];  // SHA-1 state after the block key ^ 0x5c...
};

// A key longer than 64 bytes is replaced by its SHA-1 digest. The caller wipes the key
// structure when done.
void hmac_sha1_key(HmacSha1Key* key, const uint8_t* secret, size_t length);
// mac may be message.
void hmac_sha1(const HmacSha1Key& key, const uint8_t* message, size_t length, uint8_t mac[HMAC_SHA1_SIZE]);

// The same in steps: begin gives the inner SHA-1 context, the caller feeds the message to it
// with USHAInput (a common prefix can be fed once and the context copied), end gives the MAC.
void hmac_sha1_begin(const HmacSha1Key& key, USHAContext* inner);
void hmac_sha1_end(const HmacSha1Key& key, USHAContext* inner, uint8_t mac[HMAC_SHA1_SIZE]);

// PBKDF2's inner loop at two compressions per MAC: block holds a 20-byte message followed by
// the padding hmac_sha1_pad_20 wrote; the MAC replaces the message and the padding stays.
void hmac_sha1_pad_20(uint8_t block[HMAC_SHA1_BLOCK]);
void hmac_sha1_20(const HmacSha1Key& key, uint8_t block[HMAC_SHA1_BLOCK]);

}  // namespace kvx
