/*
 * Checks that a 24-byte key kept as two shares is rebuilt by XOR, and that its check value is
 * right. shares_of makes the split form and joined reads the key back through JoinedKey.
 * openssl_check_value then encrypts with that joined key, giving a second, independent result for
 * key_check_value to match, over random shares and each entry of built_in_keys.
 */
#include "crypto/built_in_keys.h"

#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

// Both vectors must hold at least 24 bytes, as the copies do not look at their sizes.
settings::KeyShares shares_of(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    settings::KeyShares shares;
    std::memcpy(shares.share_a, a.data(), 24);
    std::memcpy(shares.share_b, b.data(), 24);
    return shares;
}

std::vector<uint8_t> joined(const settings::KeyShares& shares) {
    JoinedKey key(shares);
    return std::vector<uint8_t>(key.data(), key.data() + built_in_key_size);
}

// OpenSSL's 3DES-ECB of one zero block, first three bytes.
std::string openssl_check_value(const std::vector<uint8_t>& key) {
    uint8_t zero[8] = {}, out[16];
    int n = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding is turned off so that one 8-byte block gives exactly 8 bytes out. Three of them make
    // the six hex digits.
    EXPECT_TRUE(context && EVP_EncryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) &&
                EVP_CIPHER_CTX_set_padding(context, 0) && EVP_EncryptUpdate(context, out, &n, zero, 8) && n == 8);
    EVP_CIPHER_CTX_free(context);
    return hex(out, 3);
}

// The first bytes show the rule: 00 with FF gives FF, FF with FF gives 00, and 01 with F0 gives
// F1.
TEST(BuiltInKeys, SharesJoinByXor) {
    std::vector<uint8_t> a = unhex("00FF0F0123456789ABCDEF00112233445566778899AABBCC");
    std::vector<uint8_t> b = unhex("FFFF00F00000000000000000FFFFFFFFFFFFFFFF01020304");
    std::vector<uint8_t> key(24);
    for (size_t i = 0; i < 24; ++i) key[i] = a[i] ^ b[i];
    EXPECT_EQ(joined(shares_of(a, b)), key);
}

TEST(BuiltInKeys, CheckValueKnownAnswer) {
    // K1 = K2 = K3 is single DES: FIPS 81's key 0101010101010101 encrypts zero to 8CA64DE9...
    std::vector<uint8_t> key = unhex("010101010101010101010101010101010101010101010101");
    EXPECT_EQ(key_check_value(shares_of(key, std::vector<uint8_t>(24))), "8CA64D");
    // The parity bits do not count (the key 00...00 is that key), nor does how it is split.
    std::vector<uint8_t> split(24, 0x5A);
    EXPECT_EQ(key_check_value(shares_of(split, split)), "8CA64D");
}

TEST(BuiltInKeys, CheckValueAgreesWithOpenSsl) {
    // The seed is fixed, so a failing round comes back the same on the next run.
    std::mt19937 random(20);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> a(24), b(24);
        for (auto& byte : a) byte = uint8_t(random());
        for (auto& byte : b) byte = uint8_t(random());
        settings::KeyShares shares = shares_of(a, b);
        EXPECT_EQ(key_check_value(shares), openssl_check_value(joined(shares)));
    }
    for (const NamedKey& key : built_in_keys) {
        SCOPED_TRACE(key.setting);
        std::string value = key_check_value(key.shares);
        EXPECT_EQ(value, openssl_check_value(joined(key.shares)));
        EXPECT_EQ(value.size(), 6u);
    }
}

}  // namespace
