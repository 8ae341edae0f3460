#include "libex/sm/curves.h"

#include <sodium.h>

namespace kvx::sm {

static_assert(kCurve25519Bytes == crypto_scalarmult_curve25519_BYTES);
static_assert(kCurve25519ScalarBytes == crypto_scalarmult_curve25519_SCALARBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_ed25519_BYTES);
static_assert(kEd25519PublicKeyBytes == crypto_sign_ed25519_PUBLICKEYBYTES);
static_assert(kEd25519SecretKeyBytes == crypto_sign_ed25519_SECRETKEYBYTES);
static_assert(kEd25519SeedBytes == crypto_sign_ed25519_SEEDBYTES);
static_assert(kHsalsa20InputBytes == crypto_core_hsalsa20_INPUTBYTES);
static_assert(kHsalsa20KeyBytes == crypto_core_hsalsa20_KEYBYTES);
static_assert(kHsalsa20ConstBytes == crypto_core_hsalsa20_CONSTBYTES);
static_assert(kHsalsa20OutputBytes == crypto_core_hsalsa20_OUTPUTBYTES);
static_assert(kBoxNonceBytes == crypto_box_NONCEBYTES);
static_assert(kBoxPublicKeyBytes == crypto_box_PUBLICKEYBYTES);
static_assert(kBoxSecretKeyBytes == crypto_box_SECRETKEYBYTES);
static_assert(kBoxMacBytes == crypto_box_MACBYTES);

namespace {

// sodium_init picks libsodium's implementations and seeds its generator: run at the first
// function that needs it rather than at open, which every start of kvx paid. A failure shows
// in the function's own result.
void ready() {
    static const int status = sodium_init();
    (void)status;
}

}  // namespace

int curve25519_scalarmult(uint8_t* q, const uint8_t* n, const uint8_t* p) {
    ready();
    return p ? crypto_scalarmult_curve25519(q, n, p) : crypto_scalarmult_curve25519_base(q, n);
}

int ed25519_sign_detached(uint8_t* sig, unsigned long long* length, iso9797::ByteView m, const uint8_t* sk) {
    ready();
    return crypto_sign_ed25519_detached(sig, length, m.data, m.size, sk);
}

int ed25519_sign(uint8_t* signed_message, unsigned long long* length, iso9797::ByteView m, const uint8_t* sk) {
    ready();
    return crypto_sign_ed25519(signed_message, length, m.data, m.size, sk);
}

int ed25519_open(uint8_t* m, unsigned long long* length, iso9797::ByteView signed_message, const uint8_t* pk) {
    ready();
    return crypto_sign_ed25519_open(m, length, signed_message.data, signed_message.size, pk);
}

int ed25519_verify_detached(const uint8_t* sig, iso9797::ByteView m, const uint8_t* pk) {
    ready();
    return crypto_sign_ed25519_verify_detached(sig, m.data, m.size, pk);
}

int ed25519_sk_to_curve25519(uint8_t* curve_sk, const uint8_t* sk) {
    ready();
    return crypto_sign_ed25519_sk_to_curve25519(curve_sk, sk);
}

int ed25519_pk_to_curve25519(uint8_t* curve_pk, const uint8_t* pk) {
    ready();
    return crypto_sign_ed25519_pk_to_curve25519(curve_pk, pk);
}

int ed25519_keypair(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    ready();
    return seed ? crypto_sign_ed25519_seed_keypair(pk, sk, seed) : crypto_sign_ed25519_keypair(pk, sk);
}

int hsalsa20(uint8_t* out, const uint8_t* in, const uint8_t* k, const uint8_t* c) {
    ready();
    return crypto_core_hsalsa20(out, in, k, c);
}

int box_easy(uint8_t* box, iso9797::ByteView m, const uint8_t* n, const uint8_t* pk, const uint8_t* sk) {
    ready();
    return crypto_box_easy(box, m.data, m.size, n, pk, sk);
}

int box_open_easy(uint8_t* m, iso9797::ByteView box, const uint8_t* n, const uint8_t* pk, const uint8_t* sk) {
    ready();
    return crypto_box_open_easy(m, box.data, box.size, n, pk, sk);
}

void sodium_random_bytes(uint8_t* buffer, size_t count) {
    ready();
    randombytes_buf(buffer, count);
}

}  // namespace kvx::sm
