#include "crypto/sha.h"
#include "tests/unit/sha_paths.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

using Bytes = std::vector<uint8_t>;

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

INSTANTIATE_TEST_SUITE_P(Both, ShaPaths, ::testing::Values(true, false), sha_path_name);

const int kAlgorithms[] = {USHA_SHA1, USHA_SHA224, USHA_SHA256, USHA_SHA384, USHA_SHA512};

// FIPS 180-4 example messages.
TEST_P(ShaPaths, FipsVectorsInOnePieceAndByteByByte) {
    const std::string abc = "abc";
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string two_long_blocks =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
        "tu";
    struct Case {
        int which;
        const std::string* message;
        const char* digest;
    } cases[] = {
        {USHA_SHA1, &abc, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {USHA_SHA224, &abc, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
        {USHA_SHA256, &abc, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {USHA_SHA384, &abc,
         "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
        {USHA_SHA512, &abc,
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
         "454D4423643CE80E2A9AC94FA54CA49F"},
        {USHA_SHA1, &two_blocks, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {USHA_SHA224, &two_blocks, "75388B16512776CC5DBA5DA1FD890150B0C6455CB4F58B1952522525"},
        {USHA_SHA256, &two_blocks, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {USHA_SHA384, &two_long_blocks,
         "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712FCC7C71A557E2DB966C3E9FA91746039"},
        {USHA_SHA512, &two_long_blocks,
         "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433A"
         "C7D329EEB6DD26545E96E55B874BE909"},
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
        {USHA_SHA1, 0, ~0ull - 8 * 10, 10, 11},       {USHA_SHA256, 0, ~0ull - 8 * 10, 10, 11},
        {USHA_SHA224, 0, ~0ull - 8 * 3, 3, 4},        {USHA_SHA512, ~0ull, ~0ull - 8 * 10, 10, 11},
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
