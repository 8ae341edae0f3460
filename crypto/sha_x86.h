// SHA-1 and SHA-256 compression with the x86 SHA extensions. Only for crypto/sha.cpp, which
// calls each only after its check said yes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx {

// The processor has the SHA extensions and the SSSE3 and SSE4.1 instructions they need here:
// SHA-1 and SHA-256.
bool sha_x86_has_sha_extensions();
void sha1_compress_x86(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256_compress_x86(uint32_t state[8], const uint8_t* blocks, size_t count);

// The processor (and the OS) support AVX2 and BMI2: SHA-512 with its message schedule in
// vector registers beside the rounds in general registers.
bool sha_x86_has_avx2();
void sha512_compress_x86(uint64_t state[8], const uint8_t* blocks, size_t count);

}  // namespace kvx
