// 3DES-CBC with ISO/IEC 9797-1 padding and MAC, and the AES padding helpers.
//
// Keys are the 24-byte form K1 || K2 || K3. Every CBC run starts from a zero IV and carries
// nothing to the next call. Operations never throw: failures write their log lines and
// return a null buffer, 0 or -1. Returned buffers come from malloc; the caller frees them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/triple_des.h"

namespace kvx {

// Method 1 (MAC) padding: zero bytes up to a multiple of 8; *length becomes the padded length.
uint8_t* ISO9797_mac_pad(size_t* length, const uint8_t* data);

// Where method 2 padding starts: the position of the last 0x80 byte, or length when there is
// none (logged). -1 when length is 0 or not a multiple of 8.
long ISO9797_enc_padded_ActualLen(const uint8_t* data, size_t length);

// MAC algorithm 3 (retail MAC) with three keys: single-DES CBC-MAC under K1 over the method 1
// padded data, then decrypt under K2 and encrypt under K3. Returns 1, or 0 on failure.
int MAC3_ISO9797_mac_padded(const uint8_t key[24], const uint8_t* data, size_t length, uint8_t mac[8]);

// Method 2 padding then 3DES-CBC encryption; *length becomes the padded length.
uint8_t* ISO9797_enc_padded_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length);
// 3DES-CBC of whole blocks (*length a multiple of 8, unchanged).
uint8_t* ISO9797_enc_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length);
uint8_t* ISO9797_dec_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length);
// 3DES-CBC decryption then padding removal; *length becomes the unpadded length (the buffer
// keeps the input's size).
uint8_t* ISO9797_dec_padded_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length);

// AES (16-byte blocks) method 2 padding: a new buffer of length + 16 - length % 16 bytes.
uint8_t* sm_aes_pad(const uint8_t* data, size_t length, size_t* padded_length);
// The AES padding removal: position of the last 0x80, length when there is none (silently),
// -1 when length is 0 or not a multiple of 16.
long sm_aes_actual_len(const uint8_t* data, size_t length);

}  // namespace kvx
