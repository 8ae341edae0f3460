// Expected values come from Python's Cryptodome (DES3 in CBC mode with a zero IV, DES for the
// MAC steps), except where a standard's published example is named.
#include "services/iso9797.h"

#include "crypto/triple_des.h"
#include "tests/unit/process_log.h"
#include "tests/unit/openssl_des3.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::iso9797;

namespace {

ByteView view(const std::string& text) { return ByteView(text); }
ByteView view(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }
std::string text_of(const SecretBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}
Des3Key key_of(const std::vector<uint8_t>& bytes) { return Des3Key(bytes.data()); }

const std::vector<uint8_t> kKey3 = unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const std::vector<uint8_t> kKey2 = unhex("0123456789ABCDEFFEDCBA98765432100123456789ABCDEF");

TEST(TripleDesCbc, ChainsFromZeroIvBothWays) {
    const std::string plain = "The qufck brown fox jump";
    const std::string cipher = "A826FD8CE53B855F854B649A0A3903C970D563820AFE8B35";
    std::vector<uint8_t> buffer(plain.begin(), plain.end());
    EXPECT_EQ(TripleDes_cbc(buffer.size(), buffer.data(), kKey3.data(), CipherDirection::Encrypt), 0);
    EXPECT_EQ(hex(buffer.data(), buffer.size()), cipher);
    EXPECT_EQ(TripleDes_cbc(buffer.size(), buffer.data(), kKey3.data(), CipherDirection::Decrypt), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), plain);
}

TEST(Iso9797Padding, MacPadRoundsUpToWholeBlocks) {
    struct Case {
        size_t length, padded;
    } cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}};
    const std::string data(16, '\x11');
    for (const Case& c : cases) {
        SecretBuffer padded = mac_pad(ByteView(view(data).data, c.length));
        ASSERT_TRUE(padded) << c.length;
        EXPECT_EQ(padded.size(), c.padded);
        EXPECT_EQ(hex(padded.data(), padded.size()),
                  hex(view(data).data, c.length) + std::string(2 * (c.padded - c.length), '0'));
    }
    EXPECT_FALSE(mac_pad(ByteView(view(data).data, 0)));
    EXPECT_FALSE(mac_pad(ByteView()));
}

TEST(Iso9797Padding, UnpaddedLengthFindsTheLastIndicator) {
    struct Case {
        const char* data;
        std::optional<size_t> expected;
    } cases[] = {
        {"4142434445800000", 5},
        {"4142434445800102", 5},  // bytes after the 0x80 are not examined
        {"8041424344454647"
         "8000000000000000",
         8},  // the last 0x80 wins, in whichever block
        {"8041424344454647"
         "4142434445464748",
         0},
        {"4142434445464748", 8},  // none: the whole length
        {"41424344454647", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = unhex(c.data);
        EXPECT_EQ(unpadded_length(view(data)), c.expected) << c.data;
    }
    EXPECT_EQ(unpadded_length(ByteView()), std::nullopt);
}

TEST(Iso9797Mac, RetailMacKnownAnswers) {
    struct Case {
        const std::vector<uint8_t>* key;
        std::string data;
        const char* mac;
    } cases[] = {
        // ISO/IEC 9797-1 Annex B, MAC algorithm 3 with padding method 1.
        {&kKey2, "Now is the time for all ", "A1C72E74EA3FA9B6"},
        {&kKey2, "12345678", "41D2FFBA3CDC15FE"},   // a whole block is not padded
        {&kKey2, "123456789", "78E41F584ED4884F"},  // seven zero bytes are added
        {&kKey3, "123456789", "3B50E2B1FE395DD0"},
        {&kKey3, "12345678", "E184C00B08D473AA"},  // one block: plain 3DES
    };
    for (const Case& c : cases) {
        std::optional<Mac> mac = retail_mac(key_of(*c.key), view(c.data));
        ASSERT_TRUE(mac);
        EXPECT_EQ(hex(mac->data(), 8), c.mac) << c.data;
    }
    // K || K || K is the plain single-DES CBC-MAC under K.
    std::vector<uint8_t> same = unhex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    std::string data = "Now is the time for all ";
    std::optional<Mac> mac = retail_mac(key_of(same), view(data));
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex(mac->data(), 8), "70A30640CC76DD8B");

    EXPECT_FALSE(retail_mac(key_of(kKey3), ByteView(view(data).data, 0)));
    EXPECT_FALSE(retail_mac(key_of(kKey3), ByteView()));
}

// Every length from one byte to several blocks, three random keys each, against the retail
// MAC computed with OpenSSL's DES: whole blocks, a partial last block and the final steps.
TEST(Iso9797Mac, AgreesWithOpenSslForEveryLength) {
    std::mt19937_64 random(797);
    for (size_t length = 1; length <= 41; ++length) {
        uint8_t key[24];
        for (uint8_t& b : key) b = uint8_t(random());
        std::vector<uint8_t> data(length);
        for (uint8_t& b : data) b = uint8_t(random());
        OpenSslDes3 peer(key);
        DES_key_schedule* ks = peer.ks;
        std::vector<uint8_t> padded = data;
        padded.resize((length + 7) / 8 * 8, 0);
        DES_cblock chain = {0};
        DES_ncbc_encrypt(padded.data(), padded.data(), static_cast<long>(padded.size()), &ks[0], &chain, DES_ENCRYPT);
        DES_ecb_encrypt(&chain, &chain, &ks[1], DES_DECRYPT);
        DES_ecb_encrypt(&chain, &chain, &ks[2], DES_ENCRYPT);
        std::optional<Mac> mac = retail_mac(key, view(data));
        ASSERT_TRUE(mac);
        EXPECT_EQ(hex(mac->data(), 8), hex(chain, 8)) << length;
    }
}

TEST(Iso9797Cipher, PaddedEncryptionAddsOneToEightBytes) {
    struct Case {
        std::string plain;
        const char* cipher;
    } cases[] = {
        {"", "6529C3F0E679EF74"},
        {"12345678", "E184C00B08D473AAEAC2E28E9FADFEC2"},
        {"123456789", "E184C00B08D473AAF18274494E404E5C"},
    };
    for (const Case& c : cases) {
        SecretBuffer cipher = encrypt_padded(key_of(kKey3), view(c.plain));
        ASSERT_TRUE(cipher);
        EXPECT_EQ(hex(cipher.data(), cipher.size()), c.cipher);

        SecretBuffer plain = decrypt_padded(key_of(kKey3), ByteView(cipher.data(), cipher.size()));
        ASSERT_TRUE(plain);
        EXPECT_EQ(text_of(plain), c.plain);
    }
    SecretBuffer none = encrypt_padded(key_of(kKey3), ByteView());
    ASSERT_TRUE(none);
    EXPECT_EQ(hex(none.data(), none.size()), "6529C3F0E679EF74");
}

TEST(Iso9797Cipher, PaddingRemovalIsLenient) {
    struct Case {
        const char* cipher;
        std::string plain;
    } cases[] = {
        {"79537D75D97ED93F", "ABCDE"},     // plaintext ABCDE 80 01 02: cut at the 0x80
        {"704E6091BAD9072A", "ABCDEFGH"},  // no 0x80: everything comes back
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> cipher = unhex(c.cipher);
        SecretBuffer plain = decrypt_padded(key_of(kKey3), view(cipher));
        ASSERT_TRUE(plain);
        EXPECT_EQ(text_of(plain), c.plain);
    }
    const uint8_t data[12] = {0};
    for (size_t bad : {size_t(0), size_t(12)}) {
        EXPECT_FALSE(decrypt_padded(key_of(kKey3), ByteView(data, bad))) << bad;
    }
}

TEST(Iso9797Cipher, WholeBlockOperationsKeepTheLength) {
    const std::string plain = "The qufck brown fox jump";
    SecretBuffer cipher = encrypt(key_of(kKey3), view(plain));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_EQ(hex(cipher.data(), cipher.size()), "A826FD8CE53B855F854B649A0A3903C970D563820AFE8B35");
    SecretBuffer back = decrypt(key_of(kKey3), ByteView(cipher.data(), cipher.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(back), plain);

    // Empty input is a valid, empty result; a partial block would leave clear text behind.
    SecretBuffer none = decrypt(key_of(kKey3), ByteView(view(plain).data, 0));
    EXPECT_TRUE(none);
    EXPECT_EQ(none.size(), 0u);
    for (auto operation : {encrypt, decrypt}) {
        EXPECT_FALSE(operation(key_of(kKey3), ByteView(view(plain).data, 12)));
    }
}

TEST(AesPadding, PadAndUnpaddedLength) {
    struct Case {
        size_t length, padded;
    } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}};
    const std::string data(17, 'a');
    for (const Case& c : cases) {
        SecretBuffer padded = aes_pad(ByteView(view(data).data, c.length));
        ASSERT_TRUE(padded);
        EXPECT_EQ(padded.size(), c.padded);
        EXPECT_EQ(padded.data()[c.length], 0x80);
        EXPECT_EQ(aes_unpadded_length(ByteView(padded.data(), padded.size())), c.length);
    }
    const std::vector<uint8_t> no_indicator(32, 0x41);
    EXPECT_EQ(aes_unpadded_length(view(no_indicator)), 32u);
    EXPECT_EQ(aes_unpadded_length(ByteView(no_indicator.data(), 0)), std::nullopt);
    EXPECT_EQ(aes_unpadded_length(ByteView(no_indicator.data(), 24)), std::nullopt);
}

// Each refused call writes its records, in order, and returns no result. The lengths beyond
// what memory can hold fail before anything is allocated or read.
TEST(Iso9797Log, FailuresWriteTheirRecordsInOrder) {
    const std::string data(16, 'x');
    const uint8_t* bytes = view(data).data;
    const Des3Key key = key_of(kKey3);
    struct Case {
        const char* name;
        std::function<bool()> refused;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"mac_pad, no length",
         [&] { return !mac_pad(ByteView(bytes, 0)); },
         {"ISO9797_mac_pad(): invalid arguments!\n"}},
        {"unpadded length, partial block",
         [&] { return !unpadded_length(ByteView(bytes, 9)); },
         {"ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n"}},
        {"unpadded length, no data",
         [&] { return !unpadded_length(ByteView()); },
         {"ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n"}},
        {"unpadded length, no indicator",
         [&] { return unpadded_length(ByteView(bytes, 16)) == size_t(16); },
         {"ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!!!\n"}},
        {"mac, empty",
         [&] { return !retail_mac(key, ByteView(bytes, 0)); },
         {"MAC3_ISO9797_mac_padded(): invalid arguments!\n"}},
        {"mac, padding fails",
         [&] { return !retail_mac(key, ByteView(bytes, SIZE_MAX)); },
         {"ISO9797_mac_pad(): out of memory!\n", "MAC3_ISO9797_mac_padded(): out of memory!\n"}},
        {"padded encryption, padding fails",
         [&] { return !encrypt_padded(key, ByteView(bytes, SIZE_MAX - 7)); },
         {"ISO9797_enc_pad(): out of memory!\n", "ISO9797_enc_padded_TripleDes(): out of memory!\n"}},
        {"encryption, partial block",
         [&] { return !encrypt(key, ByteView(bytes, 12)); },
         {"ISO9797_enc_TripleDes(): invalid parameters!\n"}},
        {"decryption, partial block",
         [&] { return !decrypt(key, ByteView(bytes, 12)); },
         {"ISO9797_dec_TripleDes(): invalid parameters!\n"}},
        {"padded decryption, no data",
         [&] { return !decrypt_padded(key, ByteView()); },
         {"ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n",
          "ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n"}},
        {"padded decryption, partial block",
         [&] { return !decrypt_padded(key, ByteView(bytes, 12)); },
         {"ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n",
          "ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n"}},
    };
    for (const Case& c : cases) {
        bool refused = false;
        EXPECT_EQ(logtest::records_added_by([&] { refused = c.refused(); }), c.records) << c.name;
        EXPECT_TRUE(refused) << c.name;
    }
}

}  // namespace
