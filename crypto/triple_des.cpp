// DES (FIPS 46-3) and triple DES, table-driven.
//
// Representation: after the initial permutation each half is kept rotated left by one bit.
// In that form the expansion E needs no work: the six input bits of S-boxes 8, 6, 4 and 2
// are the bytes of the half word (bits 0-5, 8-13, 16-21, 24-29) and those of S-boxes 7, 5, 3
// and 1 the bytes of the half rotated right by four. Each S-box output, already passed
// through P (and rotated the same way), is one lookup in a table of 64 words, so a round is
// two key XORs, one rotation and eight lookups. Round keys are stored as the two words that
// match those byte lanes.
#include "crypto/triple_des.h"

#include "crypto/secret.h"

#include <array>
#include <cstring>

namespace kvx {

namespace {

constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

// Bit numbers as FIPS 46-3 writes them: 1 is the most significant bit.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }

using SpTables = std::array<std::array<uint32_t, 64>, 8>;

// Table b, entry v: S-box b+1 applied to the six bits v (first E bit most significant), its
// four output bits placed in their nibble of the round-function word, passed through P and
// rotated left by one.
constexpr SpTables make_sp_tables() {
    SpTables tables{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int column = (v >> 1) & 15;
            uint32_t s = uint32_t(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
            uint32_t p = 0;
            for (int bit = 0; bit < 32; ++bit) {
                if (s & (uint32_t(1) << (32 - kP[bit]))) p |= uint32_t(1) << (31 - bit);
            }
            tables[box][v] = rotl(p, 1);
        }
    }
    return tables;
}

constexpr SpTables kSp = make_sp_tables();

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Where subkey bit i (0..47, PC2's order) goes in the two round-key words of one round:
// bit + 32 * word, the words holding the S-box groups in the byte lanes of round_function.
constexpr unsigned subkey_bit_place(int i) {
    int group = i / 6;
    unsigned bit = unsigned(5 - i % 6);
    return group % 2 == 1 ? bit + 8 * unsigned((7 - group) / 2) : 32 + bit + 8 * unsigned((6 - group) / 2);
}

// PC1 by nibbles of the key: entry [p][v] is the 56-bit C || D that the four key bits of
// nibble p (0 the most significant) contribute when they are v. The parity bits (8, 16, ...)
// are not among PC1's sources, so they never reach the schedule.
using Pc1Tables = std::array<std::array<uint64_t, 16>, 16>;

constexpr Pc1Tables make_pc1_tables() {
    Pc1Tables tables{};
    for (int p = 0; p < 16; ++p) {
        for (int v = 0; v < 16; ++v) {
            uint64_t cd = 0;
            for (int i = 0; i < 56; ++i) {
                int source = kPC1[i] - 1 - 4 * p;  // 0..3 inside the nibble, first bit highest
                if (source >= 0 && source < 4 && (v & (8 >> source))) cd |= uint64_t(1) << (55 - i);
            }
            tables[p][v] = cd;
        }
    }
    return tables;
}

// PC2 by 7-bit chunks of C (tables 0-3) and D (tables 4-7): the two round-key words of the
// chunk's bits, the first word in the low half.
using Pc2Tables = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc2Tables make_pc2_tables() {
    Pc2Tables tables{};
    for (int chunk = 0; chunk < 8; ++chunk) {
        for (int v = 0; v < 128; ++v) {
            uint64_t words = 0;
            for (int i = 0; i < 48; ++i) {
                // PC2 numbers C || D from 1 (the most significant of 56 bits).
                int from_lsb = 56 - kPC2[i];
                int local = chunk < 4 ? from_lsb - 28 - 7 * chunk : from_lsb - 7 * (chunk - 4);
                if (local >= 0 && local < 7 && (v >> local & 1)) words |= uint64_t(1) << subkey_bit_place(i);
            }
            tables[chunk][v] = words;
        }
    }
    return tables;
}

constexpr Pc1Tables kPc1 = make_pc1_tables();
constexpr Pc2Tables kPc2 = make_pc2_tables();

// FIPS 46-3 key schedule: 32 words (two per round) in encryption order into forward, and
// the same rounds in reverse order (the decryption schedule) into backward.
void des_schedule(const uint8_t key[8], uint32_t forward[32], uint32_t backward[32]) {
    // C and D are the key itself, permuted: wiped like the schedule the caller keeps.
    struct {
        uint64_t cd;
        uint32_t c, d;
    } s{};
    for (int i = 0; i < 8; ++i) s.cd |= kPc1[2 * i][key[i] >> 4] | kPc1[2 * i + 1][key[i] & 15];
    s.c = uint32_t(s.cd >> 28);
    s.d = uint32_t(s.cd & 0x0fffffff);
    for (int round = 0; round < 16; ++round) {
        unsigned n = kShifts[round];
        uint32_t c = s.c = ((s.c << n) | (s.c >> (28 - n))) & 0x0fffffff;
        uint32_t d = s.d = ((s.d << n) | (s.d >> (28 - n))) & 0x0fffffff;
        uint64_t words = kPc2[0][c & 127] | kPc2[1][(c >> 7) & 127] | kPc2[2][(c >> 14) & 127] | kPc2[3][c >> 21] |
                         kPc2[4][d & 127] | kPc2[5][(d >> 7) & 127] | kPc2[6][(d >> 14) & 127] | kPc2[7][d >> 21];
        forward[2 * round] = backward[30 - 2 * round] = uint32_t(words);
        forward[2 * round + 1] = backward[31 - 2 * round] = uint32_t(words >> 32);
    }
    wipe(&s, sizeof s);
}

// The initial permutation as five swaps of bit groups between the halves; the final
// permutation runs the same swaps backwards.
inline void initial_permutation(uint32_t& l, uint32_t& r) {
    uint32_t t;
    t = ((l >> 4) ^ r) & 0x0f0f0f0f;
    r ^= t;
    l ^= t << 4;
    t = ((l >> 16) ^ r) & 0x0000ffff;
    r ^= t;
    l ^= t << 16;
    t = ((r >> 2) ^ l) & 0x33333333;
    l ^= t;
    r ^= t << 2;
    t = ((r >> 8) ^ l) & 0x00ff00ff;
    l ^= t;
    r ^= t << 8;
    t = ((l >> 1) ^ r) & 0x55555555;
    r ^= t;
    l ^= t << 1;
    l = rotl(l, 1);
    r = rotl(r, 1);
}

inline void final_permutation(uint32_t& l, uint32_t& r) {
    uint32_t t;
    l = rotr(l, 1);
    r = rotr(r, 1);
    t = ((l >> 1) ^ r) & 0x55555555;
    r ^= t;
    l ^= t << 1;
    t = ((r >> 8) ^ l) & 0x00ff00ff;
    l ^= t;
    r ^= t << 8;
    t = ((r >> 2) ^ l) & 0x33333333;
    l ^= t;
    r ^= t << 2;
    t = ((l >> 16) ^ r) & 0x0000ffff;
    r ^= t;
    l ^= t << 16;
    t = ((l >> 4) ^ r) & 0x0f0f0f0f;
    r ^= t;
    l ^= t << 4;
}

__attribute__((always_inline)) inline uint32_t round_function(uint32_t half, const uint32_t* k) {
    uint32_t a = half ^ k[0];
    uint32_t b = rotr(half, 4) ^ k[1];
    return kSp[7][a & 0x3f] ^ kSp[5][(a >> 8) & 0x3f] ^ kSp[3][(a >> 16) & 0x3f] ^ kSp[1][(a >> 24) & 0x3f] ^
           kSp[6][b & 0x3f] ^ kSp[4][(b >> 8) & 0x3f] ^ kSp[2][(b >> 16) & 0x3f] ^ kSp[0][(b >> 24) & 0x3f];
}

// N blocks through the rounds of `passes` DES operations (3 for triple DES, 1 for DES) side
// by side: the blocks are independent, so the lookups of one overlap the latency of the
// others. N = 1 is the plain single-block path.
template <int N, int passes = 3>
__attribute__((always_inline)) inline void crypt_blocks(const uint32_t* keys, const uint8_t* input, uint8_t* output) {
    uint32_t l[N], r[N];
    for (int i = 0; i < N; ++i) {
        l[i] = load_be32(input + 8 * i);
        r[i] = load_be32(input + 8 * i + 4);
        initial_permutation(l[i], r[i]);
    }
    // Between the three DES passes the final and the next initial permutation cancel; only
    // the halves change places, which the alternating round order below absorbs.
#pragma GCC unroll 48
    for (int round = 0; round < 16 * passes; round += 2) {
        const uint32_t* k = keys + 2 * round;
        if ((round / 16) % 2 == 0) {
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i) l[i] ^= round_function(r[i], k);
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i) r[i] ^= round_function(l[i], k + 2);
        } else {
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i) r[i] ^= round_function(l[i], k);
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i) l[i] ^= round_function(r[i], k + 2);
        }
    }
    // After an odd number of passes the halves stand swapped: r holds the left output half.
    static_assert(passes % 2 == 1, "the output halves below assume an odd number of passes");
    for (int i = 0; i < N; ++i) {
        final_permutation(r[i], l[i]);
        store_be32(output + 8 * i, r[i]);
        store_be32(output + 8 * i + 4, l[i]);
    }
}

void xor_block(uint8_t* target, const uint8_t* source) {
    for (size_t i = 0; i < 8; ++i) target[i] ^= source[i];
}

}  // namespace

void TripleDes_setup(TripleDesContext* context, const uint8_t key1[8], const uint8_t key2[8], const uint8_t key3[8]) {
    uint32_t* e = context->encrypt_keys;
    uint32_t* d = context->decrypt_keys;
    des_schedule(key1, e, d + 64);
    des_schedule(key2, d + 32, e + 32);
    des_schedule(key3, e + 64, d);
}

void TripleDes_encrypt_block(const TripleDesContext* context, const uint8_t input[8], uint8_t output[8]) {
    crypt_blocks<1>(context->encrypt_keys, input, output);
}

void TripleDes_decrypt_block(const TripleDesContext* context, const uint8_t input[8], uint8_t output[8]) {
    crypt_blocks<1>(context->decrypt_keys, input, output);
}

void TripleDes_decrypt_blocks(const TripleDesContext* context, const uint8_t* input, uint8_t* output, size_t count) {
    // Two lanes already fill the load and ALU ports; more only add register pressure.
    constexpr size_t lanes = 2;
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) crypt_blocks<lanes>(context->decrypt_keys, input + 8 * i, output + 8 * i);
    for (; i < count; ++i) crypt_blocks<1>(context->decrypt_keys, input + 8 * i, output + 8 * i);
}

void Des_setup(DesContext* context, const uint8_t key[8]) {
    des_schedule(key, context->encrypt_keys, context->decrypt_keys);
}

void Des_encrypt_block(const DesContext* context, const uint8_t input[8], uint8_t output[8]) {
    crypt_blocks<1, 1>(context->encrypt_keys, input, output);
}

void Des_decrypt_block(const DesContext* context, const uint8_t input[8], uint8_t output[8]) {
    crypt_blocks<1, 1>(context->decrypt_keys, input, output);
}

int TripleDes_cbc(size_t length, uint8_t* buffer, const uint8_t key[24], CipherDirection direction) {
    TripleDesContext context;
    TripleDes_setup(&context, key, key + 8, key + 16);
    uint8_t chain[8] = {0};
    size_t blocks = length / 8;
    if (direction == CipherDirection::Encrypt) {
        for (size_t i = 0; i < blocks; ++i) {
            uint8_t* block = buffer + i * 8;
            xor_block(block, chain);
            TripleDes_encrypt_block(&context, block, block);
            std::memcpy(chain, block, 8);
        }
    } else {
        // Block decryptions do not depend on each other: decrypt a run of blocks together,
        // then undo the chaining with the ciphertext kept aside.
        constexpr size_t run = 32;
        uint8_t cipher[run * 8];
        for (size_t i = 0; i < blocks; i += run) {
            size_t count = blocks - i < run ? blocks - i : run;
            uint8_t* first = buffer + i * 8;
            std::memcpy(cipher, first, count * 8);
            TripleDes_decrypt_blocks(&context, first, first, count);
            xor_block(first, chain);
            for (size_t b = 1; b < count; ++b) xor_block(first + b * 8, cipher + (b - 1) * 8);
            std::memcpy(chain, cipher + (count - 1) * 8, 8);
        }
        wipe(cipher, sizeof cipher);
    }
    wipe(&context, sizeof context);
    wipe(chain, sizeof chain);
    return 0;
}

}  // namespace kvx
