// RSA key pairs from two probable primes of the bignum module, with the operating
// system's generator as the only random source.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libex/bignum/mpi.h"

namespace kvx::bignum {

struct RsaKey {
    Mpi n, e, d, p, q, dp, dq, qp;  // p > q; dp = d mod (p-1), dq = d mod (q-1), qp = q^-1 mod p
    size_t length = 0;              // bytes of n
};

// The random source handed to the prime generator: fills out, 0 or an error code.
using RandomSource = int (*)(void* context, unsigned char* out, size_t size);

// getrandom(2); a failure is MBEDTLS_ERR_ENTROPY_SOURCE_FAILED, never a weaker generator.
int os_random(void* context, unsigned char* out, size_t size);

// A key whose n has exactly nbits bits (nbits >= 128) for the odd exponent (>= 3; an even
// one could never be coprime to (p-1)(q-1)). d is the inverse of e modulo (p-1)(q-1).
// Returns 0 or the library's (negative) error code.
int generate_rsa_key(RsaKey& key, unsigned nbits, uint64_t exponent, RandomSource random = os_random,
                     void* random_context = nullptr);

}  // namespace kvx::bignum
