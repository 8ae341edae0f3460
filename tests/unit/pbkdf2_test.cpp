#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha.h"
#include "tests/unit/sha_paths.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium/utils.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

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
        HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), theirs,
             &length);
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

// Stack memory below the caller's frame, where the calls it made before had theirs: zeroed
// first, then searched once an operation has returned for what it should have wiped.
constexpr size_t kStackSpan = 64 * 1024;

__attribute__((noinline)) void clear_stack_below() {
    volatile uint8_t area[kStackSpan + 4096];
    for (auto& b : area) b = 0;
}

__attribute__((noinline, no_sanitize_address)) bool stack_below_holds(const Bytes& pattern) {
    volatile uint8_t anchor = 0;
    const auto* low = reinterpret_cast<const volatile uint8_t*>(reinterpret_cast<uintptr_t>(&anchor) - kStackSpan);
    for (size_t i = 0; i + pattern.size() <= kStackSpan; ++i) {
        size_t j = 0;
        while (j < pattern.size() && low[i + j] == pattern[j]) ++j;
        if (j == pattern.size()) return true;
    }
    return false;
}

// Shows that the search sees what a returned call left behind on this compiler and build.
// The copy lies deep in the frame, below what the search's own frame takes back.
__attribute__((noinline)) void leave_on_stack(const Bytes& pattern) {
    volatile uint8_t copy[512];
    for (size_t i = 0; i < pattern.size() && i < sizeof copy; ++i) copy[i] = pattern[i];
}

Bytes host_words(const uint8_t* big_endian, size_t words) {
    Bytes out(4 * words);
    for (size_t i = 0; i < words; ++i) {
        const uint32_t w = uint32_t(big_endian[4 * i]) << 24 | uint32_t(big_endian[4 * i + 1]) << 16 |
                           uint32_t(big_endian[4 * i + 2]) << 8 | big_endian[4 * i + 3];
        std::memcpy(&out[4 * i], &w, 4);
    }
    return out;
}

// SHA-1's last sixteen schedule words of a block, in host order: they give back the block.
Bytes sha1_schedule_tail(const Bytes& block) {
    uint32_t w[80];
    const Bytes words = host_words(block.data(), 16);
    std::memcpy(w, words.data(), 64);
    for (int t = 16; t < 80; ++t) {
        const uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        w[t] = (x << 1) | (x >> 31);
    }
    Bytes out(64);
    std::memcpy(out.data(), w + 64, 64);
    return out;
}

TEST_P(Pbkdf2Paths, LeavesNoKeyMaterialOnTheStack) {
    const Bytes password = bytes("correct horse battery staple"), salt = bytes("salt");
    const Bytes long_password(100, 'L');
    Bytes long_digest(20);
    SHA1(long_password.data(), long_password.size(), long_digest.data());
    Bytes outer_block(64, 0x5c);
    for (size_t i = 0; i < password.size(); ++i) outer_block[i] ^= password[i];
    // PBKDF2 with two iterations ends on U2 = HMAC(password, U1).
    uint8_t u1[20], u2[20];
    const Bytes first = [&] {
        Bytes m = salt;
        m.insert(m.end(), {0, 0, 0, 1});
        return m;
    }();
    unsigned length = 0;
    HMAC(EVP_sha1(), password.data(), int(password.size()), first.data(), first.size(), u1, &length);
    HMAC(EVP_sha1(), password.data(), int(password.size()), u1, 20, u2, &length);

    auto key_setup = [](const Bytes& secret) {
        return [secret] {
            HmacSha1Key key;
            hmac_sha1_key(&key, secret.data(), secret.size());
            sodium_memzero(&key, sizeof key);
        };
    };
    auto derive_two = [&] {
        uint8_t key[20];
        pkcs5_pbkdf2(password.data(), password.size(), salt.data(), salt.size(), key, sizeof key, 2);
        sodium_memzero(key, sizeof key);
    };
    const struct {
        const char* name;
        std::function<void()> operation;
        Bytes secret;
    } cases[] = {
        {"digest of a long HMAC key", key_setup(long_password), long_digest},
        {"key block, as loaded words", key_setup(password), host_words(outer_block.data(), 4)},
        {"key block, as schedule words", key_setup(password), sha1_schedule_tail(outer_block)},
        {"last U of PBKDF2, as words", derive_two, host_words(u2, 5)},
        {"last U of PBKDF2, as bytes", derive_two, Bytes(u2, u2 + 20)},
    };
    const Bytes marker = bytes("a pattern for the search to find");
    clear_stack_below();
    leave_on_stack(marker);
    if (!stack_below_holds(marker)) GTEST_SKIP() << "this build keeps returned frames out of reach";
    for (const auto& c : cases) {
        clear_stack_below();
        c.operation();
        EXPECT_FALSE(stack_below_holds(c.secret)) << c.name;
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
