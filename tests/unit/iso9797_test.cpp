// Expected values come from Python's Cryptodome (DES3 in CBC mode with a zero IV, DES for the
// MAC steps), except where a standard's published example is named.
#include "services/iso9797.h"

#include "tests/unit/process_log.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct Freer {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Freer>;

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
        size_t length = c.length;
        Buffer padded(ISO9797_mac_pad(&length, bytes_of(data)));
        ASSERT_TRUE(padded) << c.length;
        EXPECT_EQ(length, c.padded);
        EXPECT_EQ(hex(padded.get(), length),
                  hex(bytes_of(data), c.length) + std::string(2 * (c.padded - c.length), '0'));
    }
    size_t empty = 0;
    EXPECT_EQ(ISO9797_mac_pad(&empty, bytes_of(data)), nullptr);
    EXPECT_EQ(ISO9797_mac_pad(nullptr, bytes_of(data)), nullptr);
}

TEST(Iso9797Padding, ActualLenFindsTheLastIndicator) {
    struct Case {
        const char* data;
        long expected;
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
        {"41424344454647", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = unhex(c.data);
        data.reserve(1);
        EXPECT_EQ(ISO9797_enc_padded_ActualLen(data.data(), data.size()), c.expected) << c.data;
    }
    EXPECT_EQ(ISO9797_enc_padded_ActualLen(nullptr, 8), -1);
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
        uint8_t mac[8];
        ASSERT_EQ(MAC3_ISO9797_mac_padded(c.key->data(), bytes_of(c.data), c.data.size(), mac), 1);
        EXPECT_EQ(hex(mac, 8), c.mac) << c.data;
    }
    // K || K || K is the plain single-DES CBC-MAC under K.
    std::vector<uint8_t> same = unhex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    uint8_t mac[8];
    std::string data = "Now is the time for all ";
    ASSERT_EQ(MAC3_ISO9797_mac_padded(same.data(), bytes_of(data), data.size(), mac), 1);
    EXPECT_EQ(hex(mac, 8), "70A30640CC76DD8B");

    EXPECT_EQ(MAC3_ISO9797_mac_padded(kKey3.data(), bytes_of(data), 0, mac), 0);
    EXPECT_EQ(MAC3_ISO9797_mac_padded(nullptr, bytes_of(data), 8, mac), 0);
    EXPECT_EQ(MAC3_ISO9797_mac_padded(kKey3.data(), bytes_of(data), 8, nullptr), 0);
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
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i) {
            DES_cblock part;
            std::memcpy(part, key + 8 * i, 8);
            DES_set_key_unchecked(&part, &ks[i]);
        }
        std::vector<uint8_t> padded = data;
        padded.resize((length + 7) / 8 * 8, 0);
        DES_cblock chain = {0};
        DES_ncbc_encrypt(padded.data(), padded.data(), static_cast<long>(padded.size()), &ks[0], &chain, DES_ENCRYPT);
        DES_ecb_encrypt(&chain, &chain, &ks[1], DES_DECRYPT);
        DES_ecb_encrypt(&chain, &chain, &ks[2], DES_ENCRYPT);
        uint8_t mac[8];
        ASSERT_EQ(MAC3_ISO9797_mac_padded(key, data.data(), length, mac), 1);
        EXPECT_EQ(hex(mac, 8), hex(chain, 8)) << length;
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
        size_t length = c.plain.size();
        Buffer cipher(ISO9797_enc_padded_TripleDes(kKey3.data(), bytes_of(c.plain), &length));
        ASSERT_TRUE(cipher);
        EXPECT_EQ(hex(cipher.get(), length), c.cipher);

        Buffer plain(ISO9797_dec_padded_TripleDes(kKey3.data(), cipher.get(), &length));
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), length), c.plain);
    }
    EXPECT_EQ(ISO9797_enc_padded_TripleDes(kKey3.data(), bytes_of("x"), nullptr), nullptr);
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
        size_t length = cipher.size();
        Buffer plain(ISO9797_dec_padded_TripleDes(kKey3.data(), cipher.data(), &length));
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), length), c.plain);
    }
    const uint8_t data[12] = {0};
    for (size_t bad : {size_t(0), size_t(12)}) {
        size_t length = bad;
        EXPECT_EQ(ISO9797_dec_padded_TripleDes(kKey3.data(), data, &length), nullptr);
        EXPECT_EQ(length, bad);
    }
    size_t length = 8;
    EXPECT_EQ(ISO9797_dec_padded_TripleDes(nullptr, data, &length), nullptr);
}

TEST(Iso9797Cipher, WholeBlockOperationsKeepTheLength) {
    const std::string plain = "The qufck brown fox jump";
    size_t length = plain.size();
    Buffer cipher(ISO9797_enc_TripleDes(kKey3.data(), bytes_of(plain), &length));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(hex(cipher.get(), length), "A826FD8CE53B855F854B649A0A3903C970D563820AFE8B35");
    Buffer back(ISO9797_dec_TripleDes(kKey3.data(), cipher.get(), &length));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.get()), length), plain);

    // Empty input is a valid, empty result; a partial block would leave clear text behind.
    size_t empty = 0;
    Buffer none(ISO9797_dec_TripleDes(kKey3.data(), bytes_of(plain), &empty));
    EXPECT_TRUE(none);
    EXPECT_EQ(empty, 0u);
    for (auto operation : {ISO9797_enc_TripleDes, ISO9797_dec_TripleDes}) {
        size_t partial = 12;
        EXPECT_EQ(operation(kKey3.data(), bytes_of(plain), &partial), nullptr);
        EXPECT_EQ(operation(nullptr, bytes_of(plain), &length), nullptr);
        EXPECT_EQ(operation(kKey3.data(), bytes_of(plain), nullptr), nullptr);
    }
}

TEST(AesPadding, PadAndActualLength) {
    struct Case {
        size_t length, padded;
    } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}};
    const std::string data(17, 'a');
    for (const Case& c : cases) {
        size_t padded_length = 0;
        Buffer padded(sm_aes_pad(bytes_of(data), c.length, &padded_length));
        ASSERT_TRUE(padded);
        EXPECT_EQ(padded_length, c.padded);
        EXPECT_EQ(padded.get()[c.length], 0x80);
        EXPECT_EQ(sm_aes_actual_len(padded.get(), padded_length), long(c.length));
    }
    const std::vector<uint8_t> no_indicator(32, 0x41);
    EXPECT_EQ(sm_aes_actual_len(no_indicator.data(), 32), 32);
    EXPECT_EQ(sm_aes_actual_len(no_indicator.data(), 0), -1);
    EXPECT_EQ(sm_aes_actual_len(no_indicator.data(), 24), -1);
}

// Each refused call writes its records, in order, and returns no buffer, 0 or -1. The
// lengths beyond what memory can hold fail before anything is allocated or read.
TEST(Iso9797Log, FailuresWriteTheirRecordsInOrder) {
    const std::string data(16, 'x');
    const uint8_t* key = kKey3.data();
    uint8_t mac[8];
    struct Case {
        const char* name;
        std::function<bool()> refused;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"mac_pad, no length",
         [&] {
             size_t n = 0;
             return !ISO9797_mac_pad(&n, bytes_of(data));
         },
         {"ISO9797_mac_pad(): invalid arguments!\n"}},
        {"actual length, no data",
         [&] { return ISO9797_enc_padded_ActualLen(nullptr, 8) == -1; },
         {"ISO9797_enc_padded_ActualLen(): invalid arguments!\n"}},
        {"actual length, partial block",
         [&] { return ISO9797_enc_padded_ActualLen(bytes_of(data), 9) == -1; },
         {"ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n"}},
        {"actual length, no indicator",
         [&] { return ISO9797_enc_padded_ActualLen(bytes_of(data), 16) == 16; },
         {"ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!!!\n"}},
        {"mac, empty",
         [&] { return !MAC3_ISO9797_mac_padded(key, bytes_of(data), 0, mac); },
         {"MAC3_ISO9797_mac_padded(): invalid arguments!\n"}},
        {"mac, padding fails",
         [&] { return !MAC3_ISO9797_mac_padded(key, bytes_of(data), SIZE_MAX, mac); },
         {"ISO9797_mac_pad(): out of memory!\n", "MAC3_ISO9797_mac_padded(): out of memory!\n"}},
        {"padded encryption, no length",
         [&] { return !ISO9797_enc_padded_TripleDes(key, bytes_of(data), nullptr); },
         {"ISO9797_enc_pad(): invalid arguments!\n", "ISO9797_enc_padded_TripleDes(): out of memory!\n"}},
        {"padded encryption, padding fails",
         [&] {
             size_t n = SIZE_MAX - 7;
             return !ISO9797_enc_padded_TripleDes(key, bytes_of(data), &n);
         },
         {"ISO9797_enc_pad(): out of memory!\n", "ISO9797_enc_padded_TripleDes(): out of memory!\n"}},
        {"encryption, partial block",
         [&] {
             size_t n = 12;
             return !ISO9797_enc_TripleDes(key, bytes_of(data), &n);
         },
         {"ISO9797_enc_TripleDes(): invalid parameters!\n"}},
        {"decryption, no key",
         [&] {
             size_t n = 8;
             return !ISO9797_dec_TripleDes(nullptr, bytes_of(data), &n);
         },
         {"ISO9797_dec_TripleDes(): invalid parameters!\n"}},
        {"padded decryption, no data",
         [&] {
             size_t n = 8;
             return !ISO9797_dec_padded_TripleDes(key, nullptr, &n);
         },
         {"ISO9797_dec_padded_TripleDes(): invalid parameters!\n"}},
        {"padded decryption, partial block",
         [&] {
             size_t n = 12;
             return !ISO9797_dec_padded_TripleDes(key, bytes_of(data), &n);
         },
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
