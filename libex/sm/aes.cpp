#include "libex/sm/aes.h"

// AES from mbed TLS, which kvx links for big integers anyway: libcrypto would cost every
// start of kvx its loading for these few calls.
#include <mbedtls/aes.h>

namespace kvx::sm {

namespace {

// An expanded key, wiped however the call leaves (mbedtls_aes_free zeroes it).
class AesSchedule {
public:
    AesSchedule(const AesKey& key, AesDirection direction) {
        mbedtls_aes_init(&context_);
        // The key size was checked: 128, 192 or 256 bits always set up.
        if (direction == AesDirection::Encrypt) {
            mbedtls_aes_setkey_enc(&context_, key.bytes(), key.bits());
        } else {
            mbedtls_aes_setkey_dec(&context_, key.bytes(), key.bits());
        }
        mode_ = direction == AesDirection::Encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    }
    ~AesSchedule() { mbedtls_aes_free(&context_); }
    AesSchedule(const AesSchedule&) = delete;
    AesSchedule& operator=(const AesSchedule&) = delete;

    void block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) {
        mbedtls_aes_crypt_ecb(&context_, mode_, in, out);
    }
    // length is a multiple of 16; out may be in. The IV is a copy: nothing chains to the next call.
    void cbc(const uint8_t* in, uint8_t* out, size_t length, AesBlock iv) {
        mbedtls_aes_crypt_cbc(&context_, mode_, length, iv.data(), in, out);
    }

private:
    mbedtls_aes_context context_;
    int mode_;
};

}  // namespace

std::optional<AesKey> AesKey::of(iso9797::ByteView bytes) {
    if (bytes.size != 16 && bytes.size != 24 && bytes.size != 32) return std::nullopt;
    return AesKey(bytes);
}

void aes_block(const AesKey& key, const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize], AesDirection direction) {
    AesSchedule(key, direction).block(in, out);
}

SecretBuffer aes_cbc_encrypt(const AesKey& key, iso9797::ByteView data, const AesBlock& iv, bool pad) {
    // CBC has no partial last block: cutting the final ciphertext block would lose data.
    if (!pad && data.size % kAesBlockSize != 0) return SecretBuffer();
    // One buffer besides the caller's: the padded copy is enciphered in place.
    SecretBuffer out = pad ? iso9797::aes_pad(data) : SecretBuffer(data.size);
    if (!out) return out;
    AesSchedule(key, AesDirection::Encrypt).cbc(pad ? out.data() : data.data, out.data(), out.size(), iv);
    return out;
}

AesDecrypted aes_cbc_decrypt(const AesKey& key, iso9797::ByteView data, const AesBlock& iv, bool unpad) {
    AesDecrypted result;
    if (data.size % kAesBlockSize != 0) {
        result.failure = AesFailure::Padding;
        return result;
    }
    result.plain = SecretBuffer(data.size);
    if (!result.plain) {
        result.failure = AesFailure::Memory;
        return result;
    }
    AesSchedule(key, AesDirection::Decrypt).cbc(data.data, result.plain.data(), data.size, iv);
    if (!unpad) return result;
    std::optional<size_t> length =
        iso9797::aes_unpadded_length(iso9797::ByteView(result.plain.data(), result.plain.size()));
    if (!length) {
        result.plain.reset();
        result.failure = AesFailure::Padding;
        return result;
    }
    result.plain.set_size(*length);
    return result;
}

}  // namespace kvx::sm
