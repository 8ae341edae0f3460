#include "crypto/sha.h"

#include "crypto/sha_constants.h"
#include "crypto/sha_x86.h"
#include "crypto/secret.h"

#include <atomic>
#include <cstring>

namespace kvx {

namespace {

inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// ---- Portable compression functions (FIPS 180-4, section 6) ----

void sha1_compress_portable(uint32_t state[5], const uint8_t* blocks, size_t count) {
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
                wt = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = wt;
            }
            uint32_t f, k;
            if (t < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t temp = rotl32(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = temp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    // The last sixteen schedule words give back the block, which may be a key's.
    wipe(w, sizeof w);
}

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
                uint32_t w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
                uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
                uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
                wt = w[t & 15] + s0 + w[(t + 9) & 15] + s1;
                w[t & 15] = wt;
            }
            uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) +
                          sha256_round_constants[t] + wt;
            uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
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
    wipe(w, sizeof w);
}

// Eight rounds per step with the working variables renamed instead of moved, and the message
// schedule kept in a ring of sixteen words. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)) reuses
// a ^ b as the next round's b ^ c.
#define KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                             \
    do {                                                                                        \
        uint64_t wi;                                                                            \
        if (step == 0) {                                                                        \
            wi = w[i];                                                                          \
        } else {                                                                                \
            const uint64_t w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];                        \
            wi = w[i] += (rotr64(w15, 1) ^ rotr64(w15, 8) ^ (w15 >> 7)) + w[(i + 9) & 15] +     \
                         (rotr64(w2, 19) ^ rotr64(w2, 61) ^ (w2 >> 6));                         \
        }                                                                                       \
        h += (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + k[i] + wi; \
        d += h;                                                                                 \
        const uint64_t ab = a ^ b;                                                              \
        h += (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + (b ^ (ab & bc));                 \
        bc = ab;                                                                                \
    } while (0)

void sha512_compress_portable(uint64_t state[8], const uint8_t* blocks, size_t count) {
    uint64_t w[16];
    for (; count; --count, blocks += 128) {
        for (int i = 0; i < 16; ++i) w[i] = load_be64(blocks + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
        for (int step = 0; step < 5; ++step) {
            const uint64_t* k = sha512_round_constants + 16 * step;
            KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, 0);
            KVX_SHA512_ROUND(h, a, b, c, d, e, f, g, 1);
            KVX_SHA512_ROUND(g, h, a, b, c, d, e, f, 2);
            KVX_SHA512_ROUND(f, g, h, a, b, c, d, e, 3);
            KVX_SHA512_ROUND(e, f, g, h, a, b, c, d, 4);
            KVX_SHA512_ROUND(d, e, f, g, h, a, b, c, 5);
            KVX_SHA512_ROUND(c, d, e, f, g, h, a, b, 6);
            KVX_SHA512_ROUND(b, c, d, e, f, g, h, a, 7);
            KVX_SHA512_ROUND(a, b, c, d, e, f, g, h, 8);
            KVX_SHA512_ROUND(h, a, b, c, d, e, f, g, 9);
            KVX_SHA512_ROUND(g, h, a, b, c, d, e, f, 10);
            KVX_SHA512_ROUND(f, g, h, a, b, c, d, e, 11);
            KVX_SHA512_ROUND(e, f, g, h, a, b, c, d, 12);
            KVX_SHA512_ROUND(d, e, f, g, h, a, b, c, 13);
            KVX_SHA512_ROUND(c, d, e, f, g, h, a, b, 14);
            KVX_SHA512_ROUND(b, c, d, e, f, g, h, a, 15);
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
    wipe(w, sizeof w);
}

#undef KVX_SHA512_ROUND

// ---- Choice of implementation ----

struct Features {
    bool sha_extensions;  // SHA-1, SHA-256
    bool avx2;            // SHA-512
};

const Features& cpu() {
    static const Features features = {sha_x86_has_sha_extensions(), sha_x86_has_avx2()};
    return features;
}

std::atomic<bool> acceleration_enabled{true};

inline bool enabled() { return acceleration_enabled.load(std::memory_order_relaxed); }

// ---- The USHA context ----

struct Algorithm {
    int hash_size;
    int block_size;  // 64 or 128; the length field is block_size / 8 bytes
};

const Algorithm* algorithm(int whichSha) {
    static const Algorithm table[] = {{20, 64}, {28, 64}, {32, 64}, {48, 128}, {64, 128}};
    return whichSha >= USHA_SHA1 && whichSha <= USHA_SHA512 ? &table[whichSha] : nullptr;
}

const uint32_t H1[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
const uint32_t H224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                          0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t H384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                          0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
const uint64_t H512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                          0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

void compress(USHAContext* context, const uint8_t* blocks, size_t count) {
    switch (context->whichSha) {
    case USHA_SHA1:
        sha1_compress(context->hash.h32, blocks, count);
        break;
    case USHA_SHA224:
    case USHA_SHA256:
        sha256_compress(context->hash.h32, blocks, count);
        break;
    default:
        sha512_compress(context->hash.h64, blocks, count);
        break;
    }
}

// Adds length bytes to the bit count; false when it no longer fits the algorithm's field.
bool add_length(USHAContext* context, size_t length, bool wide) {
    uint64_t bits_low = static_cast<uint64_t>(length) << 3;
    uint64_t bits_high = static_cast<uint64_t>(length) >> 61;
    uint64_t low = context->length_low + bits_low;
    uint64_t carry = low < bits_low ? 1 : 0;
    uint64_t high = context->length_high + bits_high;
    bool wrapped = high < bits_high;
    high += carry;
    wrapped = wrapped || (carry && high == 0);
    if (wrapped || (!wide && high != 0)) return false;
    context->length_low = low;
    context->length_high = high;
    return true;
}

void finish(USHAContext* context, const Algorithm& alg) {
    const size_t block_size = alg.block_size;
    const size_t length_size = block_size / 8;
    uint8_t* block = context->block;
    size_t index = context->block_index;
    block[index++] = 0x80;
    if (index > block_size - length_size) {
        std::memset(block + index, 0, block_size - index);
        compress(context, block, 1);
        index = 0;
    }
    std::memset(block + index, 0, block_size - length_size - index);
    if (length_size == 16) store_be64(block + block_size - 16, context->length_high);
    store_be64(block + block_size - 8, context->length_low);
    compress(context, block, 1);
    // The message is gone from the context once it is hashed.
    std::memset(block, 0, sizeof context->block);
    context->block_index = 0;
    context->length_low = context->length_high = 0;
}

}  // namespace

void sha1_compress(uint32_t state[5], const uint8_t* blocks, size_t count) {
    if (cpu().sha_extensions && enabled())
        sha1_compress_x86(state, blocks, count);
    else
        sha1_compress_portable(state, blocks, count);
}

void sha256_compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
    if (cpu().sha_extensions && enabled())
        sha256_compress_x86(state, blocks, count);
    else
        sha256_compress_portable(state, blocks, count);
}

void sha512_compress(uint64_t state[8], const uint8_t* blocks, size_t count) {
    if (cpu().avx2 && enabled())
        sha512_compress_x86(state, blocks, count);
    else
        sha512_compress_portable(state, blocks, count);
}

bool sha_cpu_has_acceleration() { return cpu().sha_extensions || cpu().avx2; }

bool sha_set_acceleration(bool on) {
    acceleration_enabled.store(on);
    return on && sha_cpu_has_acceleration();
}

int USHAHashSize(int whichSha) {
    const Algorithm* alg = algorithm(whichSha);
    return alg ? alg->hash_size : 64;
}

int USHABlockSize(int whichSha) {
    const Algorithm* alg = algorithm(whichSha);
    return alg ? alg->block_size : 128;
}

int USHAReset(USHAContext* context, int whichSha) {
    if (!context) return USHA_NULL;
    context->whichSha = whichSha;
    context->computed = 0;
    context->corrupted = 0;
    context->block_index = 0;
    context->length_high = context->length_low = 0;
    std::memset(&context->hash, 0, sizeof context->hash);
    std::memset(context->block, 0, sizeof context->block);
    switch (whichSha) {
    case USHA_SHA1:
        std::memcpy(context->hash.h32, H1, sizeof H1);
        break;
    case USHA_SHA224:
        std::memcpy(context->hash.h32, H224, sizeof H224);
        break;
    case USHA_SHA256:
        std::memcpy(context->hash.h32, H256, sizeof H256);
        break;
    case USHA_SHA384:
        std::memcpy(context->hash.h64, H384, sizeof H384);
        break;
    case USHA_SHA512:
        std::memcpy(context->hash.h64, H512, sizeof H512);
        break;
    default:
        return USHA_BAD_PARAM;
    }
    return USHA_SUCCESS;
}

int USHAInput(USHAContext* context, const uint8_t* bytes, size_t length) {
    if (!context) return USHA_NULL;
    const Algorithm* alg = algorithm(context->whichSha);
    if (!alg) return USHA_BAD_PARAM;
    if (length == 0) return USHA_SUCCESS;
    if (!bytes) return USHA_NULL;
    if (context->computed) return context->corrupted = USHA_STATE_ERROR;
    if (context->corrupted) return context->corrupted;
    if (!add_length(context, length, alg->block_size == 128)) return context->corrupted = USHA_INPUT_TOO_LONG;

    const size_t block_size = alg->block_size;
    if (context->block_index) {
        size_t take = block_size - context->block_index;
        if (take > length) take = length;
        std::memcpy(context->block + context->block_index, bytes, take);
        context->block_index += take;
        bytes += take;
        length -= take;
        if (context->block_index < block_size) return USHA_SUCCESS;
        compress(context, context->block, 1);
        context->block_index = 0;
    }
    size_t whole = length / block_size;
    if (whole) compress(context, bytes, whole);
    bytes += whole * block_size;
    length -= whole * block_size;
    std::memcpy(context->block, bytes, length);
    context->block_index = length;
    return USHA_SUCCESS;
}

int USHAResult(USHAContext* context, uint8_t digest[USHAMaxHashSize]) {
    if (!context || !digest) return USHA_NULL;
    const Algorithm* alg = algorithm(context->whichSha);
    if (!alg) return USHA_BAD_PARAM;
    if (context->corrupted) return context->corrupted;
    if (!context->computed) {
        finish(context, *alg);
        context->computed = 1;
    }
    uint8_t full[USHAMaxHashSize];
    if (alg->block_size == 64) {
        for (int i = 0; i < 8; ++i) store_be32(full + 4 * i, context->hash.h32[i]);
    } else {
        for (int i = 0; i < 8; ++i) store_be64(full + 8 * i, context->hash.h64[i]);
    }
    std::memcpy(digest, full, alg->hash_size);
    // HMAC takes a long key's digest and its inner hash from here.
    wipe(full, sizeof full);
    return USHA_SUCCESS;
}

}  // namespace kvx
