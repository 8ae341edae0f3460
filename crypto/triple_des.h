// DES and triple DES (FIPS 46-3, NIST SP 800-67, encrypt-decrypt-encrypt with three keys).
// The one 3DES key form of kvx is 24 bytes K1 || K2 || K3; a two-key key is K1 || K2 || K1.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx {

struct TripleDesContext {
    uint32_t encrypt_keys[96];  // K1 encrypt, K2 decrypt, K3 encrypt: 16 rounds x 2 words each
    uint32_t decrypt_keys[96];  // K3 decrypt, K2 encrypt, K1 decrypt
};

// Parity bits are ignored. The caller owns the context and zeroes it when done.
void TripleDes_setup(TripleDesContext* context, const uint8_t key1[8], const uint8_t key2[8], const uint8_t key3[8]);
// output may be input.
void TripleDes_encrypt_block(const TripleDesContext* context, const uint8_t input[8], uint8_t output[8]);
void TripleDes_decrypt_block(const TripleDesContext* context, const uint8_t input[8], uint8_t output[8]);
// count independent blocks (ECB), several at a time; output may be input.
void TripleDes_decrypt_blocks(const TripleDesContext* context, const uint8_t* input, uint8_t* output, size_t count);

// Single DES, for the retail MAC, whose CBC stage and final steps are DES under one key each.
struct DesContext {
    uint32_t encrypt_keys[32];
    uint32_t decrypt_keys[32];
};

void Des_setup(DesContext* context, const uint8_t key[8]);
void Des_encrypt_block(const DesContext* context, const uint8_t input[8], uint8_t output[8]);
void Des_decrypt_block(const DesContext* context, const uint8_t input[8], uint8_t output[8]);

enum class CipherDirection { Encrypt, Decrypt };

// CBC over the first length - length % 8 bytes of buffer, in place; returns 0. Callers pass
// whole blocks.
int TripleDes_cbc(size_t length, uint8_t* buffer, const uint8_t key[24], CipherDirection direction);

}  // namespace kvx
