// The sm core's AES: blocks against FIPS 197's examples, CBC against OpenSSL's EVP (with the
// ISO/IEC 9797-1 method 2 padding added by hand, since EVP pads its own way).
#include "libex/sm/aes.h"

#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::sm;

namespace {

using Bytes = std::vector<uint8_t>;

iso9797::ByteView view(const Bytes& bytes) { return iso9797::ByteView(bytes.data(), bytes.size()); }
Bytes bytes_of(const SecretBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

Bytes counting(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

Bytes openssl_cbc(const Bytes& key, const AesBlock& iv, const Bytes& data, bool encrypt) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes out(data.size() + 16);
    int length = 0, final_length = 0;
    EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(context, out.data() + length, &final_length);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + final_length));
    return out;
}

TEST(SmAes, KeysAre16_24Or32Bytes) {
    for (size_t size : {0, 8, 15, 17, 20, 31, 33, 64}) EXPECT_FALSE(AesKey::of(view(counting(size)))) << size;
    for (size_t size : {16, 24, 32}) {
        const Bytes key = counting(size);
        std::optional<AesKey> typed = AesKey::of(view(key));
        ASSERT_TRUE(typed) << size;
        EXPECT_EQ(typed->bits(), 8 * size);
    }
}

// FIPS 197, Appendix C: the key 00 01 02 ..., the plaintext 00 11 22 ... FF.
TEST(SmAes, BlocksMatchTheStandardsExamples) {
    struct Case {
        size_t key_size;
        const char* cipher;
    } cases[] = {
        {16, "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {24, "DDA97CA4864CDFE06EAF70A0EC0D7191"},
        {32, "8EA2B7CA516745BFEAFC49904B496089"},
    };
    const Bytes plain = unhex("00112233445566778899AABBCCDDEEFF");
    for (const Case& c : cases) {
        const Bytes key = counting(c.key_size);
        const AesKey typed = *AesKey::of(view(key));
        uint8_t out[kAesBlockSize], back[kAesBlockSize];
        aes_block(typed, plain.data(), out, AesDirection::Encrypt);
        EXPECT_EQ(hex(out, sizeof out), c.cipher) << c.key_size;
        aes_block(typed, out, back, AesDirection::Decrypt);
        EXPECT_EQ(Bytes(back, back + sizeof back), plain) << c.key_size;
    }
}

// Every key size, every length up to three blocks, with and without padding, a zero and a
// random IV: the same bytes as OpenSSL both ways, and the padding comes off again.
TEST(SmAes, CbcAgreesWithOpenSsl) {
    std::mt19937 random(16);
    for (size_t key_size : {16, 24, 32}) {
        Bytes key(key_size);
        for (uint8_t& b : key) b = static_cast<uint8_t>(random());
        const AesKey typed = *AesKey::of(view(key));
        AesBlock random_iv;
        for (uint8_t& b : random_iv) b = static_cast<uint8_t>(random());
        for (const AesBlock& iv : {AesBlock{}, random_iv}) {
            for (size_t length = 0; length <= 48; ++length) {
                Bytes data(length);
                for (uint8_t& b : data) b = static_cast<uint8_t>(random());
                Bytes padded = data;
                padded.push_back(0x80);
                padded.resize((length / 16 + 1) * 16, 0x00);

                const Bytes cipher = bytes_of(aes_cbc_encrypt(typed, view(data), iv, true));
                EXPECT_EQ(cipher, openssl_cbc(key, iv, padded, true)) << key_size << "/" << length;
                AesDecrypted plain = aes_cbc_decrypt(typed, view(cipher), iv, true);
                ASSERT_EQ(plain.failure, AesFailure::None);
                EXPECT_EQ(bytes_of(plain.plain), data) << key_size << "/" << length;

                if (length % 16 != 0) continue;
                const Bytes whole = bytes_of(aes_cbc_encrypt(typed, view(data), iv, false));
                EXPECT_EQ(whole, openssl_cbc(key, iv, data, true)) << key_size << "/" << length;
                plain = aes_cbc_decrypt(typed, view(whole), iv, false);
                EXPECT_EQ(bytes_of(plain.plain), data) << key_size << "/" << length;
            }
        }
    }
}

TEST(SmAes, WhatCbcRefuses) {
    const Bytes key = counting(16);
    const AesKey typed = *AesKey::of(view(key));
    // Without padding only whole blocks: a cut last block would lose data.
    EXPECT_FALSE(aes_cbc_encrypt(typed, view(counting(17)), AesBlock{}, false));
    EXPECT_TRUE(aes_cbc_encrypt(typed, view(counting(0)), AesBlock{}, false));

    struct Case {
        const char* name;
        Bytes cipher;
        bool unpad;
        AesFailure failure;
        size_t length;
    } cases[] = {
        {"empty, unpadded", {}, true, AesFailure::Padding, 0},
        {"empty, kept whole", {}, false, AesFailure::None, 0},
        {"part of a block", counting(20), true, AesFailure::Padding, 0},
        {"part of a block, kept whole", counting(20), false, AesFailure::Padding, 0},
    };
    for (const Case& c : cases) {
        AesDecrypted result = aes_cbc_decrypt(typed, view(c.cipher), AesBlock{}, c.unpad);
        EXPECT_EQ(result.failure, c.failure) << c.name;
        EXPECT_EQ(static_cast<bool>(result.plain), c.failure == AesFailure::None) << c.name;
        EXPECT_EQ(result.plain.size(), c.length) << c.name;
    }

    // Padding removal is lenient: without a 0x80 everything comes back.
    const Bytes no_indicator(32, 0x41);
    const Bytes cipher = bytes_of(aes_cbc_encrypt(typed, view(no_indicator), AesBlock{}, false));
    AesDecrypted result = aes_cbc_decrypt(typed, view(cipher), AesBlock{}, true);
    ASSERT_EQ(result.failure, AesFailure::None);
    EXPECT_EQ(bytes_of(result.plain), no_indicator);
}

}  // namespace
