// Curve25519, Ed25519, HSalsa20 and the box construction, from libsodium. Each function
// answers with libsodium's result (0 for success); outputs are the caller's buffers of the
// sizes below. libsodium is made ready at the first call that needs it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "services/iso9797.h"

namespace kvx::sm {

inline constexpr size_t kCurve25519Bytes = 32;
inline constexpr size_t kCurve25519ScalarBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;
inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SecretKeyBytes = 64;
inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kHsalsa20InputBytes = 16;
inline constexpr size_t kHsalsa20KeyBytes = 32;
inline constexpr size_t kHsalsa20ConstBytes = 16;
inline constexpr size_t kHsalsa20OutputBytes = 32;
inline constexpr size_t kBoxNonceBytes = 24;
inline constexpr size_t kBoxPublicKeyBytes = 32;
inline constexpr size_t kBoxSecretKeyBytes = 32;
inline constexpr size_t kBoxMacBytes = 16;

// q = n * p, or n times the base point when p is null.
int curve25519_scalarmult(uint8_t* q, const uint8_t* n, const uint8_t* p);

// sig (kEd25519SignatureBytes) of m under sk; *length the signature's length.
int ed25519_sign_detached(uint8_t* sig, unsigned long long* length, iso9797::ByteView m, const uint8_t* sk);
// signed_message: the signature then m (m.size + kEd25519SignatureBytes); *length its length.
int ed25519_sign(uint8_t* signed_message, unsigned long long* length, iso9797::ByteView m, const uint8_t* sk);
// m (room for signed_message.size bytes) from a signed message checked under pk.
int ed25519_open(uint8_t* m, unsigned long long* length, iso9797::ByteView signed_message, const uint8_t* pk);
int ed25519_verify_detached(const uint8_t* sig, iso9797::ByteView m, const uint8_t* pk);
int ed25519_sk_to_curve25519(uint8_t* curve_sk, const uint8_t* sk);
int ed25519_pk_to_curve25519(uint8_t* curve_pk, const uint8_t* pk);
// A key pair from seed, or a random one when seed is null.
int ed25519_keypair(uint8_t* pk, uint8_t* sk, const uint8_t* seed);

// c may be null for the standard constant.
int hsalsa20(uint8_t* out, const uint8_t* in, const uint8_t* k, const uint8_t* c);

// box: m.size + kBoxMacBytes bytes; m from open: box.size - kBoxMacBytes.
int box_easy(uint8_t* box, iso9797::ByteView m, const uint8_t* n, const uint8_t* pk, const uint8_t* sk);
int box_open_easy(uint8_t* m, iso9797::ByteView box, const uint8_t* n, const uint8_t* pk, const uint8_t* sk);

// libsodium's generator.
void sodium_random_bytes(uint8_t* buffer, size_t count);

}  // namespace kvx::sm
