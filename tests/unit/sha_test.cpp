#include "crypto/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// The digest of data fed in pieces of the given sizes (the rest in one last piece).
std::string usha(int which, const uint8_t* data, size_t size, const std::vector<size_t>& pieces = {}) {
    USHAContext context;
    EXPECT_EQ(USHAReset(&context, which), USHA_SUCCESS);
    size_t at = 0;
    for (size_t piece : pieces) {
        piece = std::min(piece, size - at);
        EXPECT_EQ(USHAInput(&context, data + at, piece), USHA_SUCCESS);
        at += piece;
    }
    EXPECT_EQ(USHAInput(&context, data + at, size - at), USHA_SUCCESS);
    uint8_t digest[USHAMaxHashSize];
    EXPECT_EQ(USHAResult(&context, digest), USHA_SUCCESS);
    return hex(digest, USHAHashSize(which));
}

std::string openssl(int which, const uint8_t* data, size_t size) {
    const EVP_MD* mds[] = {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data, size, digest, &length, mds[which], nullptr), 1);
    return hex(digest, length);
}

// Runs every test twice: with the processor's SHA instructions (where it has them) and on
// the portable path.
class ShaPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { sha_set_acceleration(GetParam()); }
    void TearDown() override { sha_set_acceleration(true); }
};

INSTANTIATE_TEST_SUITE_P(Both, ShaPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Accelerated" : "Portable";
                         });

const int kAlgorithms[] = {USHA_SHA1, USHA_SHA224, USHA_SHA256, USHA_SHA384, USHA_SHA512};

// FIPS 180-4 example messages.
TEST_P(ShaPaths, FipsVectorsInOnePieceAndByteByByte) {
    const std::string abc = "abc";
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string two_long_blocks =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    struct Case {
        int which;
        const std::string* message;
        const char* digest;
    } cases[] = {
        {USHA_SHA1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {USHA_SHA224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {USHA_SHA256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {USHA_SHA384, &abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {USHA_SHA512, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {USHA_SHA1, &two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {USHA_SHA224, &two_blocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {USHA_SHA256, &two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {USHA_SHA384, &two_long_blocks,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {USHA_SHA512, &two_long_blocks,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.which) + " " + *c.message);
        const auto* data = reinterpret_cast<const uint8_t*>(c.message->data());
        EXPECT_EQ(usha(c.which, data, c.message->size()), c.digest);
        EXPECT_EQ(usha(c.which, data, c.message->size(), std::vector<size_t>(c.message->size(), 1)), c.digest);
    }
}

// Every length around the block and padding boundaries, whole and in random pieces, plus a
// few MiB that go through the many-block path.
TEST_P(ShaPaths, MatchesOpenSslForEveryLengthAndSplit) {
    const Bytes data = random_bytes(3 * 1024 * 1024 + 77, 4634);
    std::mt19937 random(180);
    for (int which : kAlgorithms) {
        for (size_t size = 0; size <= 300; ++size) {
            std::vector<size_t> pieces;
            for (size_t left = size; left > 0;) {
                size_t piece = std::min<size_t>(left, random() % 140);
                pieces.push_back(piece);
                left -= piece;
            }
            const std::string expected = openssl(which, data.data(), size);
            ASSERT_EQ(usha(which, data.data(), size), expected) << which << " size " << size;
            ASSERT_EQ(usha(which, data.data(), size, pieces), expected) << which << " size " << size;
        }
        const std::string expected = openssl(which, data.data(), data.size());
        EXPECT_EQ(usha(which, data.data(), data.size()), expected);
        EXPECT_EQ(usha(which, data.data(), data.size(), {1, 1000000, 63, 129, 1 << 20}), expected);
    }
}

TEST(Sha, BothPathsAgreeOnRawBlocks) {
    const Bytes data = random_bytes(128 * 37, 99);
    uint32_t s1[2][5] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}};
    uint32_t s256[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}};
    uint64_t s512[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (int path = 0; path < 2; ++path) {
        sha_set_acceleration(path == 0);
        for (size_t count : {0, 1, 2, 3, 37}) {
            sha1_compress(s1[path], data.data(), std::min<size_t>(count * 2, 74));
            sha256_compress(s256[path], data.data(), std::min<size_t>(count * 2, 74));
            sha512_compress(s512[path], data.data(), count);
        }
    }
    sha_set_acceleration(true);
    EXPECT_EQ(0, std::memcmp(s1[0], s1[1], sizeof s1[0]));
    EXPECT_EQ(0, std::memcmp(s256[0], s256[1], sizeof s256[0]));
    EXPECT_EQ(0, std::memcmp(s512[0], s512[1], sizeof s512[0]));
}

TEST(Sha, ResultIsRepeatableAndInputAfterItCorruptsUntilReset) {
    for (int which : kAlgorithms) {
        SCOPED_TRACE(which);
        USHAContext context = {};
        ASSERT_EQ(USHAReset(&context, which), USHA_SUCCESS);
        const uint8_t x = 'x';
        uint8_t first[USHAMaxHashSize], again[USHAMaxHashSize];
        ASSERT_EQ(USHAInput(&context, &x, 1), USHA_SUCCESS);
        ASSERT_EQ(USHAResult(&context, first), USHA_SUCCESS);
        ASSERT_EQ(USHAResult(&context, again), USHA_SUCCESS);
        EXPECT_EQ(hex(first, USHAHashSize(which)), hex(again, USHAHashSize(which)));
        // Empty input is accepted at any time and changes nothing.
        EXPECT_EQ(USHAInput(&context, &x, 0), USHA_SUCCESS);
        EXPECT_EQ(USHAInput(&context, nullptr, 0), USHA_SUCCESS);
        ASSERT_EQ(USHAResult(&context, again), USHA_SUCCESS);
        EXPECT_EQ(hex(first, USHAHashSize(which)), hex(again, USHAHashSize(which)));

        EXPECT_EQ(USHAInput(&context, &x, 1), USHA_STATE_ERROR);
        EXPECT_EQ(USHAResult(&context, again), USHA_STATE_ERROR);
        EXPECT_EQ(USHAInput(&context, &x, 1), USHA_STATE_ERROR);
        EXPECT_EQ(USHAInput(&context, &x, 0), USHA_SUCCESS);
        EXPECT_EQ(USHAResult(&context, again), USHA_STATE_ERROR);

        ASSERT_EQ(USHAReset(&context, which), USHA_SUCCESS);
        ASSERT_EQ(USHAInput(&context, &x, 1), USHA_SUCCESS);
        ASSERT_EQ(USHAResult(&context, again), USHA_SUCCESS);
        EXPECT_EQ(hex(first, USHAHashSize(which)), hex(again, USHAHashSize(which)));
    }
}

TEST(Sha, NullArgumentsAndUnknownAlgorithms) {
    USHAContext context = {};
    uint8_t digest[USHAMaxHashSize];
    const uint8_t x = 'x';
    EXPECT_EQ(USHAReset(nullptr, USHA_SHA1), USHA_NULL);
    EXPECT_EQ(USHAInput(nullptr, &x, 1), USHA_NULL);
    EXPECT_EQ(USHAResult(nullptr, digest), USHA_NULL);
    ASSERT_EQ(USHAReset(&context, USHA_SHA256), USHA_SUCCESS);
    EXPECT_EQ(USHAInput(&context, nullptr, 1), USHA_NULL);
    EXPECT_EQ(USHAResult(&context, nullptr), USHA_NULL);
    // A null message is not a corruption.
    EXPECT_EQ(USHAResult(&context, digest), USHA_SUCCESS);

    for (int which : {-1, 5, 1000}) {
        SCOPED_TRACE(which);
        EXPECT_EQ(USHAReset(&context, which), USHA_BAD_PARAM);
        EXPECT_EQ(context.whichSha, which);
        EXPECT_EQ(USHAInput(&context, &x, 1), USHA_BAD_PARAM);
        EXPECT_EQ(USHAResult(&context, digest), USHA_BAD_PARAM);
    }

    const struct {
        int which, hash, block;
    } sizes[] = {{0, 20, 64}, {1, 28, 64}, {2, 32, 64}, {3, 48, 128}, {4, 64, 128}, {-1, 64, 128}, {5, 64, 128}};
    for (const auto& s : sizes) {
        EXPECT_EQ(USHAHashSize(s.which), s.hash) << s.which;
        EXPECT_EQ(USHABlockSize(s.which), s.block) << s.which;
    }
}

// The bit count cannot be driven to its limit by real input: the test starts the context
// close to it.
TEST(Sha, BitLengthOverflowCorruptsTheContext) {
    const Bytes data(64, 'a');
    uint8_t digest[USHAMaxHashSize];
    struct Case {
        int which;
        uint64_t high, low;
        size_t fits, overflows;  // bytes that still fit, and bytes that overflow the count
    } cases[] = {
        {USHA_SHA1, 0, ~0ull - 8 * 10, 10, 11},
        {USHA_SHA256, 0, ~0ull - 8 * 10, 10, 11},
        {USHA_SHA224, 0, ~0ull - 8 * 3, 3, 4},
        {USHA_SHA512, ~0ull, ~0ull - 8 * 10, 10, 11},
        {USHA_SHA384, ~0ull, ~0ull - 8 * 10, 10, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        for (bool whole : {true, false}) {
            USHAContext context;
            ASSERT_EQ(USHAReset(&context, c.which), USHA_SUCCESS);
            context.length_high = c.high;
            context.length_low = c.low;
            if (whole) {
                EXPECT_EQ(USHAInput(&context, data.data(), c.overflows), USHA_INPUT_TOO_LONG);
            } else {
                EXPECT_EQ(USHAInput(&context, data.data(), c.fits), USHA_SUCCESS);
                EXPECT_EQ(USHAInput(&context, data.data(), 1), USHA_INPUT_TOO_LONG);
            }
            EXPECT_EQ(USHAInput(&context, data.data(), 1), USHA_INPUT_TOO_LONG);
            EXPECT_EQ(USHAResult(&context, digest), USHA_INPUT_TOO_LONG);
            EXPECT_EQ(USHAReset(&context, c.which), USHA_SUCCESS);
            EXPECT_EQ(USHAResult(&context, digest), USHA_SUCCESS);
        }
    }
    // SHA-384 and SHA-512 carry into the high word of their 128-bit count.
    USHAContext context;
    ASSERT_EQ(USHAReset(&context, USHA_SHA512), USHA_SUCCESS);
    context.length_low = ~0ull - 7;
    EXPECT_EQ(USHAInput(&context, data.data(), 2), USHA_SUCCESS);
    EXPECT_EQ(context.length_high, 1u);
    EXPECT_EQ(context.length_low, 8u);
}

}  // namespace
