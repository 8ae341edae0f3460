#include "crypto/sha_x86.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "crypto/sha_constants.h"

// Only these functions are compiled for the extensions, so the rest of kvx runs on any x86-64
// processor; the caller checks for them first.
#define KVX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define KVX_AVX2_TARGET __attribute__((target("avx2,bmi2")))

bool sha_x86_has_avx2() {
    __builtin_cpu_init();  // may run before the constructors that would call it
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

bool sha_x86_has_sha_extensions() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
}

// Words are kept with W[t] in the highest lane, as the SHA-1 instructions want them.
KVX_SHA_TARGET void sha1_compress_x86(uint32_t state[5], const uint8_t* blocks, size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count; --count, blocks += 64) {
        const __m128i abcd_saved = abcd, e_saved = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
        __m128i e = _mm_add_epi32(e0, m[0]);
        __m128i previous = abcd;
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            if (g >= 4) {
                // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four words at a time.
                m[g & 3] = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]), m[(g + 3) & 3]);
            }
            if (g > 0) e = _mm_sha1nexte_epu32(previous, m[g & 3]);
            previous = abcd;
            switch (g / 5) {
            case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
            case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
            case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
            default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
            }
        }
        e0 = _mm_sha1nexte_epu32(previous, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// The state is held as the instruction's two halves, ABEF and CDGH.
KVX_SHA_TARGET void sha256_compress_x86(uint32_t state[8], const uint8_t* blocks, size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
    for (; count; --count, blocks += 64) {
        const __m128i abef_saved = abef, cdgh_saved = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
                __m128i w7 = _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4);
                m[g & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]), w7),
                                                m[(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(
                m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

namespace {

KVX_AVX2_TARGET inline __m128i rotr64x2(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// W[2j], W[2j + 1] of the SHA-512 message schedule from the ring x of the last eight pairs:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
__attribute__((always_inline)) KVX_AVX2_TARGET inline __m128i sha512_schedule_pair(const __m128i x[8], int j) {
    const __m128i w16 = x[j & 7];
    const __m128i w15 = _mm_alignr_epi8(x[(j + 1) & 7], w16, 8);
    const __m128i w7 = _mm_alignr_epi8(x[(j + 5) & 7], x[(j + 4) & 7], 8);
    const __m128i w2 = x[(j + 7) & 7];
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(rotr64x2(w15, 1), rotr64x2(w15, 8)), _mm_srli_epi64(w15, 7));
    const __m128i s1 = _mm_xor_si128(_mm_xor_si128(rotr64x2(w2, 19), rotr64x2(w2, 61)), _mm_srli_epi64(w2, 6));
    return _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));
}

// Stores W + K for eight words (8g .. 8g + 7) of a block's schedule, advancing the ring.
__attribute__((always_inline)) KVX_AVX2_TARGET inline void sha512_schedule_eight(__m128i x[8], int g, uint64_t* wk) {
#pragma GCC unroll 4
    for (int p = 4 * g; p < 4 * g + 4; ++p) {
        if (p >= 8) x[p & 7] = sha512_schedule_pair(x, p);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * p),
                        _mm_add_epi64(x[p & 7], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                   sha512_round_constants + 2 * p))));
    }
}

KVX_AVX2_TARGET inline void sha512_load(__m128i x[8], const uint8_t* block) {
    const __m128i byte_swap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    for (int i = 0; i < 8; ++i)
        x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
}

KVX_AVX2_TARGET inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

// The rounds of one block read W + K from memory, while the vector unit computes the next
// block's schedule: the two use different execution units and overlap.
#define KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                              \
    do {                                                                                       \
        h += (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + wk[i];     \
        d += h;                                                                                \
        const uint64_t ab = a ^ b;                                                             \
        h += (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + (b ^ (ab & bc));                \
        bc = ab;                                                                               \
    } while (0)

KVX_AVX2_TARGET void sha512_compress_x86(uint64_t state[8], const uint8_t* blocks, size_t count) {
    if (count == 0) return;
    alignas(16) uint64_t schedules[2][80];
    __m128i x[8];
    sha512_load(x, blocks);
#pragma GCC unroll 10
    for (int g = 0; g < 10; ++g) sha512_schedule_eight(x, g, schedules[0]);
    for (size_t n = 0; n < count; ++n) {
        const uint64_t* wk = schedules[n & 1];
        uint64_t* next = schedules[(n + 1) & 1];
        // The last block schedules itself again rather than branch inside the rounds.
        sha512_load(x, blocks + 128 * (n + 1 < count ? n + 1 : n));
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
#pragma GCC unroll 10
        for (int group = 0; group < 10; ++group, wk += 8) {
            sha512_schedule_eight(x, group, next);
            KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, 0);
            KVX_SHA512_ROUND(h, a, b, c, d, e, f, g, 1);
            KVX_SHA512_ROUND(g, h, a, b, c, d, e, f, 2);
            KVX_SHA512_ROUND(f, g, h, a, b, c, d, e, 3);
            KVX_SHA512_ROUND(e, f, g, h, a, b, c, d, 4);
            KVX_SHA512_ROUND(d, e, f, g, h, a, b, c, 5);
            KVX_SHA512_ROUND(c, d, e, f, g, h, a, b, 6);
            KVX_SHA512_ROUND(b, c, d, e, f, g, h, a, 7);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef KVX_SHA512_ROUND

#else

bool sha_x86_has_sha_extensions() { return false; }
bool sha_x86_has_avx2() { return false; }
void sha1_compress_x86(uint32_t*, const uint8_t*, size_t) { __builtin_trap(); }
void sha256_compress_x86(uint32_t*, const uint8_t*, size_t) { __builtin_trap(); }
void sha512_compress_x86(uint64_t*, const uint8_t*, size_t) { __builtin_trap(); }

#endif
