// Round constants shared by the compression functions of crypto/sha.cpp and crypto/sha_x86.cpp.
#pragma once
#include <cstdint>

extern const uint32_t sha256_round_constants[64];
extern const uint64_t sha512_round_constants[80];
