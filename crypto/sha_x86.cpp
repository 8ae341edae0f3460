#include "crypto/sha_x86.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "crypto/sha_constants.h"
#include "crypto/secret.h"

// Only these functions are compiled for the extensions, so the rest of kvx runs on any x86-64
// processor; the caller checks for them first.
#define KVX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define KVX_AVX2_TARGET __attribute__((target("avx2,bmi2")))
// GCC's instruction scheduling before register allocation, off by default on x86, spreads the
// vector schedule among the scalar rounds of SHA-512 well enough to gain about 2%.
#if defined(__GNUC__) && !defined(__clang__)
#define KVX_SHA512_SCHEDULING __attribute__((optimize("schedule-insns", "sched-pressure")))
#else
#define KVX_SHA512_SCHEDULING
#endif

namespace kvx {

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
    __m128i m[4];
    for (; count; --count, blocks += 64) {
        const __m128i abcd_saved = abcd, e_saved = e0;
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
            case 0:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
                break;
            case 1:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
                break;
            case 2:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
                break;
            default:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
                break;
            }
        }
        e0 = _mm_sha1nexte_epu32(previous, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    // The message words may be a key's; the compiler keeps them on the stack.
    wipe(m, sizeof m);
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
    __m128i m[4];
    for (; count; --count, blocks += 64) {
        const __m128i abef_saved = abef, cdgh_saved = cdgh;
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
    wipe(m, sizeof m);
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

namespace {

// SHA-512 works on two blocks at a time: a vector register holds two schedule words of the
// first block in its low half and the same two of the second block in its high half.

// The round constants in the layout of a schedule register: K[2p], K[2p + 1] twice.
struct KPairs {
    alignas(32) uint64_t k[40][4];
};
constexpr KPairs make_k_pairs() {
    KPairs pairs{};
    for (int p = 0; p < 40; ++p)
        for (int lane = 0; lane < 4; ++lane) pairs.k[p][lane] = sha512_round_constants[2 * p + (lane & 1)];
    return pairs;
}
constexpr KPairs k_pairs = make_k_pairs();

KVX_AVX2_TARGET inline __m256i rotr64x4(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// Pair j (W[2j], W[2j + 1]) from the ring x of the last eight pairs:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
__attribute__((always_inline)) KVX_AVX2_TARGET inline __m256i sha512_schedule_pair(const __m256i x[8], int j) {
    const __m256i w16 = x[j & 7];
    const __m256i w15 = _mm256_alignr_epi8(x[(j + 1) & 7], w16, 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(j + 5) & 7], x[(j + 4) & 7], 8);
    const __m256i w2 = x[(j + 7) & 7];
    // A rotation by a whole byte is a byte shuffle.
    const __m256i rotr8 =
        _mm256_set_epi64x(0x080f0e0d0c0b0a09LL, 0x0007060504030201LL, 0x080f0e0d0c0b0a09LL, 0x0007060504030201LL);
    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr64x4(w15, 1), _mm256_shuffle_epi8(w15, rotr8)),
                                        _mm256_srli_epi64(w15, 7));
    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr64x4(w2, 19), rotr64x4(w2, 61)), _mm256_srli_epi64(w2, 6));
    return _mm256_add_epi64(_mm256_add_epi64(w16, s0), _mm256_add_epi64(w7, s1));
}

// Step s of 20 stores W + K of pairs 2s and 2s + 1 of both blocks: wk[pair] holds the
// first block's two words, then the second block's.
__attribute__((always_inline)) KVX_AVX2_TARGET inline void sha512_schedule_step(__m256i x[8], int s,
                                                                                uint64_t (*wk)[4]) {
#pragma GCC unroll 2
    for (int p = 2 * s; p < 2 * s + 2; ++p) {
        if (p >= 8) x[p & 7] = sha512_schedule_pair(x, p);
        const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(k_pairs.k[p]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk[p]), _mm256_add_epi64(x[p & 7], k));
    }
}

KVX_AVX2_TARGET inline void sha512_load(__m256i x[8], const uint8_t* first, const uint8_t* second) {
    const __m256i byte_swap =
        _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    for (int i = 0; i < 8; ++i) {
        const __m256i both = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * i)));
        x[i] = _mm256_shuffle_epi8(both, byte_swap);
    }
}

KVX_AVX2_TARGET inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// As in the portable rounds, Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)).
#define KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                                  \
    do {                                                                                                             \
        h += (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + lane[((i) >> 1) * 4 + ((i)&1)]; \
        d += h;                                                                                                      \
        const uint64_t ab = a ^ b;                                                                                   \
        h += (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + (b ^ (ab & bc));                                      \
        bc = ab;                                                                                                     \
    } while (0)

// The 80 rounds of one block, reading W + K from wk at column `column` (0 first block, 2
// second), while the vector unit computes ten steps of the next two blocks' schedule: the
// two use different execution units and overlap.
__attribute__((always_inline)) KVX_AVX2_TARGET inline void sha512_rounds(uint64_t state[8], const uint64_t (*wk)[4],
                                                                         int column, __m256i x[8], int first_step,
                                                                         uint64_t (*next)[4]) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t bc = b ^ c;
#pragma GCC unroll 10
    for (int group = 0; group < 10; ++group) {
        const uint64_t* lane = &wk[4 * group][column];
        sha512_schedule_step(x, first_step + group, next);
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

#undef KVX_SHA512_ROUND

}  // namespace

KVX_SHA512_SCHEDULING KVX_AVX2_TARGET void sha512_compress_x86(uint64_t state[8], const uint8_t* blocks, size_t count) {
    if (count == 0) return;
    // Past the end, the last block stands in: its schedule is computed and not used.
    auto block = [&](size_t i) { return blocks + 128 * (i < count ? i : count - 1); };
    alignas(32) uint64_t schedules[2][40][4];
    __m256i x[8];
    sha512_load(x, block(0), block(1));
#pragma GCC unroll 20
    for (int s = 0; s < 20; ++s) sha512_schedule_step(x, s, schedules[0]);
    for (size_t n = 0; n < count; n += 2) {
        const uint64_t(*wk)[4] = schedules[(n / 2) & 1];
        uint64_t(*next)[4] = schedules[(n / 2 + 1) & 1];
        sha512_load(x, block(n + 2), block(n + 3));
        sha512_rounds(state, wk, 0, x, 0, next);
        if (n + 1 < count) sha512_rounds(state, wk, 2, x, 10, next);
    }
    wipe(schedules, sizeof schedules);
    wipe(x, sizeof x);
}

}  // namespace kvx

#else
namespace kvx {

bool sha_x86_has_sha_extensions() { return false; }
bool sha_x86_has_avx2() { return false; }
void sha1_compress_x86(uint32_t*, const uint8_t*, size_t) { __builtin_trap(); }
void sha256_compress_x86(uint32_t*, const uint8_t*, size_t) { __builtin_trap(); }
void sha512_compress_x86(uint64_t*, const uint8_t*, size_t) { __builtin_trap(); }

}  // namespace kvx
#endif
