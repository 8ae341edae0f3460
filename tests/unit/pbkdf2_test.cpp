#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha.h"
#include "tests/unit/sha_paths.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::mt19937& random, size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

Bytes derive(const Bytes& password, const Bytes& salt, size_t dklen, uint64_t iterations) {
    Bytes key(dklen);
    EXPECT_EQ(pkcs5_pbkdf2(password.data(), password.size(), salt.data(), salt.size(), key.data(), dklen, iterations),
              0);
    return key;
}

Bytes openssl_derive(const Bytes& password, const Bytes& salt, size_t dklen, int iterations) {
    Bytes key(dklen);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                     salt.data(), static_cast<int>(salt.size()), iterations, static_cast<int>(dklen),
                                     key.data()),
              1);
    return key;
}

class Pbkdf2Paths : public ShaPaths {};

INSTANTIATE_TEST_SUITE_P(Both, Pbkdf2Paths, ::testing::Values(true, false), sha_path_name);

TEST_P(Pbkdf2Paths, HmacSha1MatchesOpenSslForKeysAroundTheBlockSize) {
    std::mt19937 random(2104);
    for (size_t key_size = 0; key_size <= 150; ++key_size) {
        const Bytes secret = random_bytes(random, key_size);
        const Bytes message = random_bytes(random, random() % 200);
        HmacSha1Key key;
        hmac_sha1_key(&key, secret.data(), secret.size());
        uint8_t ours[HMAC_SHA1_SIZE];
        hmac_sha1(key, message.data(), message.size(), ours);
        unsigned char theirs[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), theirs, &length);
        ASSERT_EQ(length, HMAC_SHA1_SIZE);
        ASSERT_EQ(Bytes(ours, ours + 20), Bytes(theirs, theirs + 20)) << "key size " << key_size;
    }
}

TEST_P(Pbkdf2Paths, Rfc6070Vectors) {
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        const char* key;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) {
        const Bytes expected = unhex(c.key);
        EXPECT_EQ(derive(bytes(c.password), bytes(c.salt), expected.size(), c.iterations), expected) << c.key;
    }
}

// Passwords across the 64-byte HMAC block, key lengths that end inside a block.
TEST_P(Pbkdf2Paths, MatchesOpenSslForRandomParameters) {
    std::mt19937 random(2898);
    for (int i = 0; i < 150; ++i) {
        const Bytes password = random_bytes(random, random() % 160);
        const Bytes salt = random_bytes(random, 1 + random() % 80);
        const size_t dklen = 1 + random() % 90;
        const int iterations = 1 + random() % 300;
        ASSERT_EQ(derive(password, salt, dklen, iterations), openssl_derive(password, salt, dklen, iterations))
            << "password " << password.size() << " salt " << salt.size() << " dklen " << dklen << " iterations "
            << iterations;
    }
}

TEST(Pbkdf2, LongPasswordActsAsItsSha1Digest) {
    const Bytes password(65, 'p');
    USHAContext context;
    USHAReset(&context, USHA_SHA1);
    USHAInput(&context, password.data(), password.size());
    uint8_t digest[USHAMaxHashSize];
    USHAResult(&context, digest);
    const Bytes salt = bytes("salt");
    EXPECT_EQ(derive(password, salt, 33, 7), derive(Bytes(digest, digest + 20), salt, 33, 7));
}

TEST(Pbkdf2, RefusesWithoutWritingTheKey) {
    const Bytes password = bytes("password"), salt = bytes("salt");
    Bytes key(8, 0xaa);
    const uint8_t* p = password.data();
    const uint8_t* s = salt.data();
    const struct {
        const char* name;
        const uint8_t* password;
        size_t password_size;
        const uint8_t* salt;
        size_t salt_size;
        size_t key_size;
        uint64_t iterations;
    } cases[] = {
        {"no iterations", p, 8, s, 4, 8, 0},
        {"no key", p, 8, s, 4, 0, 1},
        {"empty salt", p, 8, s, 0, 8, 1},
        // The refusals by size come before anything is read.
        {"salt of 2^32 - 4 bytes", p, 8, s, 0xfffffffcull, 8, 1},
        {"key of (2^32 - 1) * 20 + 1 bytes", p, 8, s, 4, 0xffffffffull * 20 + 1, 1},
        {"null salt", p, 8, nullptr, 4, 8, 1},
        {"null password with a length", nullptr, 8, s, 4, 8, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pkcs5_pbkdf2(c.password, c.password_size, c.salt, c.salt_size, key.data(), c.key_size, c.iterations),
                  -1)
            << c.name;
        EXPECT_EQ(key, Bytes(8, 0xaa)) << c.name;
    }
    // An empty password is a password.
    EXPECT_EQ(pkcs5_pbkdf2(nullptr, 0, s, 4, key.data(), 8, 3), 0);
    EXPECT_EQ(key, openssl_derive({}, salt, 8, 3));
}

}  // namespace
