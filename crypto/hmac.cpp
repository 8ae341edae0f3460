#include "crypto/hmac.h"

#include "crypto/secret.h"

#include "crypto/secret.h"

#include <cstring>

namespace kvx {

namespace {

constexpr size_t kBlock = HMAC_SHA1_BLOCK;

// SHA-1 of one absorbed block (state) followed by the 20 bytes in block[0..19], which the
// digest replaces.
void finish_20(const uint32_t state[5], uint8_t block[kBlock]) {
    uint32_t h[5];
    std::memcpy(h, state, sizeof h);
    sha1_compress(h, block, 1);
    for (int i = 0; i < 5; ++i) {
        block[4 * i] = static_cast<uint8_t>(h[i] >> 24);
        block[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        block[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        block[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
    // Twice per PBKDF2 iteration: inline stores rather than a call.
    wipe(h, sizeof h);
}

}  // namespace

void hmac_sha1_pad_20(uint8_t block[kBlock]) {
    constexpr unsigned bits = (kBlock + HMAC_SHA1_SIZE) * 8;
    std::memset(block + HMAC_SHA1_SIZE, 0, kBlock - HMAC_SHA1_SIZE);
    block[HMAC_SHA1_SIZE] = 0x80;
    block[kBlock - 2] = static_cast<uint8_t>(bits >> 8);
    block[kBlock - 1] = static_cast<uint8_t>(bits);
}

void hmac_sha1_key(HmacSha1Key* key, const uint8_t* secret, size_t length) {
    uint8_t padded[kBlock] = {};
    USHAContext context;
    USHAReset(&context, USHA_SHA1);
    // The SHA-1 initial value, taken from a fresh context.
    std::memcpy(key->inner, context.hash.h32, sizeof key->inner);
    std::memcpy(key->outer, context.hash.h32, sizeof key->outer);
    if (length > kBlock) {
        uint8_t digest[USHAMaxHashSize];
        USHAInput(&context, secret, length);
        USHAResult(&context, digest);
        std::memcpy(padded, digest, HMAC_SHA1_SIZE);
        wipe(digest, sizeof digest);
    } else if (length) {
        std::memcpy(padded, secret, length);
    }
    for (auto& b : padded) b ^= 0x36;
    sha1_compress(key->inner, padded, 1);
    for (auto& b : padded) b ^= 0x36 ^ 0x5c;
    sha1_compress(key->outer, padded, 1);
    wipe(padded, sizeof padded);
    wipe(&context, sizeof context);
}

void hmac_sha1_begin(const HmacSha1Key& key, USHAContext* inner) {
    USHAReset(inner, USHA_SHA1);
    std::memcpy(inner->hash.h32, key.inner, sizeof key.inner);
    inner->length_low = kBlock * 8;
}

void hmac_sha1_end(const HmacSha1Key& key, USHAContext* inner, uint8_t mac[HMAC_SHA1_SIZE]) {
    uint8_t block[kBlock];
    uint8_t digest[USHAMaxHashSize];
    USHAResult(inner, digest);
    std::memcpy(block, digest, HMAC_SHA1_SIZE);
    hmac_sha1_pad_20(block);
    finish_20(key.outer, block);
    std::memcpy(mac, block, HMAC_SHA1_SIZE);
    wipe(block, sizeof block);
    wipe(digest, sizeof digest);
}

void hmac_sha1(const HmacSha1Key& key, const uint8_t* message, size_t length, uint8_t mac[HMAC_SHA1_SIZE]) {
    USHAContext inner;
    hmac_sha1_begin(key, &inner);
    USHAInput(&inner, message, length);
    hmac_sha1_end(key, &inner, mac);
    wipe(&inner, sizeof inner);
}

void hmac_sha1_20(const HmacSha1Key& key, uint8_t block[kBlock]) {
    finish_20(key.inner, block);
    finish_20(key.outer, block);
}

}  // namespace kvx
