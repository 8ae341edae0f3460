#include "crypto/triple_des.h"

#include "tests/unit/openssl_des3.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

TripleDesContext setup(const std::vector<uint8_t>& key24) {
    TripleDesContext context;
    TripleDes_setup(&context, key24.data(), key24.data() + 8, key24.data() + 16);
    return context;
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Single-DES known answers: FIPS 81's ECB example, NIST SP 800-17 variable-plaintext,
// variable-key and S-box entries, and classic published ECB vectors.
const DesVector kDesVectors[] = {
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
};

// With K1 = K2 = K3 the encrypt-decrypt-encrypt chain collapses to one DES operation.
TEST(TripleDes, EqualKeysGiveSingleDesKnownAnswers) {
    for (const DesVector& v : kDesVectors) {
        std::vector<uint8_t> k = unhex(v.key), key24;
        for (int i = 0; i < 3; ++i) key24.insert(key24.end(), k.begin(), k.end());
        TripleDesContext context = setup(key24);
        std::vector<uint8_t> plain = unhex(v.plain), cipher = unhex(v.cipher);
        uint8_t out[8];
        TripleDes_encrypt_block(&context, plain.data(), out);
        EXPECT_EQ(hex(out, 8), v.cipher) << "key " << v.key;
        TripleDes_decrypt_block(&context, cipher.data(), out);
        EXPECT_EQ(hex(out, 8), v.plain) << "key " << v.key;

        DesContext des;
        Des_setup(&des, k.data());
        Des_encrypt_block(&des, plain.data(), out);
        EXPECT_EQ(hex(out, 8), v.cipher) << "DES, key " << v.key;
        Des_decrypt_block(&des, out, out);
        EXPECT_EQ(hex(out, 8), v.plain) << "DES, key " << v.key;
    }
}

// The table-driven key schedule against OpenSSL's DES for many random keys, parity bits
// random too: every key bit reaches its place in every round, both directions.
TEST(TripleDes, AgreesWithOpenSslForRandomKeys) {
    std::mt19937_64 random(9797);
    for (int trial = 0; trial < 500; ++trial) {
        uint8_t key[24], block[8];
        for (uint8_t& b : key) b = uint8_t(random());
        for (uint8_t& b : block) b = uint8_t(random());
        OpenSslDes3 peer(key);
        DES_key_schedule* ks = peer.ks;
        DES_cblock expected, back;
        DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(block), &expected, &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
        DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(block), &back, &ks[0], &ks[1], &ks[2], DES_DECRYPT);
        TripleDesContext context;
        TripleDes_setup(&context, key, key + 8, key + 16);
        uint8_t out[8];
        TripleDes_encrypt_block(&context, block, out);
        ASSERT_EQ(hex(out, 8), hex(expected, 8)) << "key " << hex(key, 24);
        TripleDes_decrypt_block(&context, block, out);
        ASSERT_EQ(hex(out, 8), hex(back, 8)) << "key " << hex(key, 24);
    }
}

// NIST SP 800-67's three-key example, block by block.
TEST(TripleDes, ThreeKeyKnownAnswer) {
    TripleDesContext context = setup(unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    const std::string plain = "The qufck brown fox jump";
    const std::string cipher = "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900";
    std::vector<uint8_t> expected = unhex(cipher);
    for (int block = 0; block < 3; ++block) {
        uint8_t out[8];
        TripleDes_encrypt_block(&context, reinterpret_cast<const uint8_t*>(plain.data()) + 8 * block, out);
        EXPECT_EQ(hex(out, 8), cipher.substr(16 * block, 16));
        TripleDes_decrypt_block(&context, expected.data() + 8 * block, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), plain.substr(8 * block, 8));
    }
}

// Three-key and two-key (K1 || K2 || K1) keys round-trip, also when output is input.
TEST(TripleDes, InPlaceBlocksRoundTrip) {
    const char* keys[] = {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
                          "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF"};
    for (const char* key : keys) {
        TripleDesContext context = setup(unhex(key));
        uint8_t block[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74}, original[8], separate[8];
        std::memcpy(original, block, 8);
        TripleDes_encrypt_block(&context, original, separate);
        TripleDes_encrypt_block(&context, block, block);
        EXPECT_EQ(hex(block, 8), hex(separate, 8));
        EXPECT_NE(hex(block, 8), hex(original, 8));
        EXPECT_NE(hex(block, 8), "3FA40E8A984D4815");  // single DES under K1
        TripleDes_decrypt_block(&context, block, block);
        EXPECT_EQ(hex(block, 8), hex(original, 8));
    }
}

TEST(TripleDes, ParityBitsAreIgnored) {
    const char* keys[] = {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
                          "0000000000000000FFFFFFFFFFFFFFFF1F1F1F1F0E0E0E0E"};
    for (const char* key : keys) {
        std::vector<uint8_t> k = unhex(key), flipped = k;
        for (uint8_t& b : flipped) b ^= 1;
        TripleDesContext a = setup(k), b = setup(flipped);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << key;
    }
}

// The multi-block path, whole runs of lanes and the blocks left over, against one by one.
TEST(TripleDes, DecryptBlocksEqualsBlockByBlock) {
    TripleDesContext context = setup(unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    std::vector<uint8_t> data(8 * 9);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 1);
    for (size_t count = 0; count <= 9; ++count) {
        std::vector<uint8_t> expected(data.begin(), data.begin() + 8 * count), in_place = expected;
        for (size_t b = 0; b < count; ++b) TripleDes_decrypt_block(&context, &expected[8 * b], &expected[8 * b]);
        TripleDes_decrypt_blocks(&context, in_place.data(), in_place.data(), count);
        EXPECT_EQ(in_place, expected) << count;
    }
}

}  // namespace
