#include "libex/bignum/rsa_key.h"

#include <mbedtls/entropy.h>

#include "platform/random.h"

namespace kvx::bignum {

int os_random(void*, unsigned char* out, size_t size) {
    return os_random_bytes(out, size) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

#define KVX_CHECK(call)           \
    do {                          \
        int rc_ = (call);         \
        if (rc_ != 0) return rc_; \
    } while (0)

int generate_rsa_key(RsaKey& key, unsigned nbits, uint64_t exponent, RandomSource random, void* random_context) {
    if (nbits < 128 || exponent < 3 || exponent % 2 == 0 || exponent > static_cast<uint64_t>(INT64_MAX))
        return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
    // The prime generator makes every prime at least sqrt(2) * 2^(bits-1), so a product
    // of primes of a and b bits always has a + b bits: an odd nbits needs primes of two
    // sizes, or no pass would ever give a product of nbits bits.
    const size_t p_bits = (nbits + 1) / 2;
    const size_t q_bits = nbits - p_bits;
    Mpi p1, q1, h, g;
    KVX_CHECK(mbedtls_mpi_lset(key.e.get(), static_cast<mbedtls_mpi_sint>(exponent)));
    do {
        KVX_CHECK(
            mbedtls_mpi_gen_prime(key.p.get(), p_bits, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR, random, random_context));
        KVX_CHECK(
            mbedtls_mpi_gen_prime(key.q.get(), q_bits, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR, random, random_context));
        if (mbedtls_mpi_cmp_mpi(key.p.get(), key.q.get()) < 0) mbedtls_mpi_swap(key.p.get(), key.q.get());
        if (mbedtls_mpi_cmp_mpi(key.p.get(), key.q.get()) == 0) continue;
        KVX_CHECK(mbedtls_mpi_mul_mpi(key.n.get(), key.p.get(), key.q.get()));
        if (mbedtls_mpi_bitlen(key.n.get()) != nbits) continue;
        KVX_CHECK(mbedtls_mpi_sub_int(p1.get(), key.p.get(), 1));
        KVX_CHECK(mbedtls_mpi_sub_int(q1.get(), key.q.get(), 1));
        KVX_CHECK(mbedtls_mpi_mul_mpi(h.get(), p1.get(), q1.get()));
        KVX_CHECK(mbedtls_mpi_gcd(g.get(), key.e.get(), h.get()));
    } while (mbedtls_mpi_cmp_int(g.get(), 1) != 0);
    KVX_CHECK(mbedtls_mpi_inv_mod(key.d.get(), key.e.get(), h.get()));
    KVX_CHECK(mbedtls_mpi_mod_mpi(key.dp.get(), key.d.get(), p1.get()));
    KVX_CHECK(mbedtls_mpi_mod_mpi(key.dq.get(), key.d.get(), q1.get()));
    KVX_CHECK(mbedtls_mpi_inv_mod(key.qp.get(), key.q.get(), key.p.get()));
    key.length = (mbedtls_mpi_bitlen(key.n.get()) + 7) / 8;
    return 0;
}

#undef KVX_CHECK

}  // namespace kvx::bignum
