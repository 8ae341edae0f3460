#include "libex/bignum/mpi.h"
#include "libex/bignum/rsa_key.h"

#include <gtest/gtest.h>
#include <mbedtls/entropy.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::bignum;

namespace {

using bignum::Mpi;

Mpi from_text(const std::string& text) {
    Mpi x;
    EXPECT_EQ(bignum::read_text(x.get(), text), 0) << text;
    return x;
}

TEST(BignumText, ReadsSignedDecimalAndLowerCaseXHexadecimal) {
    struct Case {
        std::string text;
        const char* hex;  // digits in radix 16, nullptr when the text is refused
    } cases[] = {
        {"255", "FF"},
        {"0xff", "FF"},
        {"0xFF", "FF"},
        {"0x00ff", "FF"},
        {"-255", "-FF"},
        {"-0xff", "-FF"},
        {"", "00"},
        {"0", "00"},
        {"-0", "00"},
        {"-", "00"},
        {"007", "07"},
        {"4096", "1000"},
        {"0x123456789abcdef0123456789", "0123456789ABCDEF0123456789"},
        {"-18446744073709551616", "-010000000000000000"},
        {"+5", nullptr},
        {"0XFF", nullptr},
        {"12 ", nullptr},
        {" 12", nullptr},
        {"0x", nullptr},
        {"1\n", nullptr},
        {"--5", nullptr},
        {"0x-5", nullptr},
        {"ff", nullptr},
        {"0xfg", nullptr},
        {"1e5", nullptr},
        {"0.5", nullptr},
        {std::string("1\0", 2), nullptr},
        {"0x 1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Mpi x;
        int rc = bignum::read_text(x.get(), c.text);
        if (c.hex == nullptr) {
            EXPECT_EQ(rc, MBEDTLS_ERR_MPI_INVALID_CHARACTER);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(bignum::digits(*x.get(), 16), c.hex);
        }
    }
}

// Decimal text is read 19 digits at a time: the numbers around the chunk and limb
// boundaries, and random texts of every length up to a few limbs and of thousands of digits,
// against the library's own digit-by-digit reader.
TEST(BignumText, DecimalReaderAgreesWithTheLibrarysAtEveryLength) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"9999999999999999999", "8AC7230489E7FFFF"},     // 19 digits: the largest chunk
        {"10000000000000000000", "8AC7230489E80000"},    // 20 digits: two chunks
        {"18446744073709551615", "FFFFFFFFFFFFFFFF"},    // 2^64 - 1
        {"18446744073709551616", "010000000000000000"},  // 2^64: a second limb
        {"0000000000000000000000000000000000000001", "01"},
        {"99999999999999999999999999999999999999", "4B3B4CA85A86C47A098A223FFFFFFFFF"},
        {"-100000000000000000000000000000000000000", "-4B3B4CA85A86C47A098A224000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bignum::digits(*from_text(c.text).get(), 16), c.hex) << c.text;
    }
    std::mt19937_64 random(10);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 80; ++n) lengths.push_back(n);
    for (size_t n : {1000, 4931, 4932}) lengths.push_back(n);
    for (size_t n : lengths) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += static_cast<char>('0' + random() % 10);
        Mpi expected;
        ASSERT_EQ(mbedtls_mpi_read_string(expected.get(), 10, text.c_str()), 0);
        Mpi x = from_text(text);
        EXPECT_EQ(mbedtls_mpi_cmp_mpi(x.get(), expected.get()), 0) << text;
        EXPECT_EQ(bignum::digits(*x.get(), 10), text.substr(std::min(text.find_first_not_of('0'), n - 1)));
    }
    // More digits than the library can hold fail as its own reader would, and at once.
    Mpi huge;
    EXPECT_EQ(bignum::read_text(huge.get(), std::string(20 * MBEDTLS_MPI_MAX_LIMBS, '9')),
              MBEDTLS_ERR_MPI_ALLOC_FAILED);
}

TEST(BignumText, WritesDigitsAndRecreatingSource) {
    struct Case {
        const char* text;
        const char* hex;
        const char* decimal;
        const char* hex_source;
        const char* decimal_source;
    } cases[] = {
        {"255", "FF", "255", "bignum.create(\"0xFF\")", "bignum.create(\"255\")"},
        {"-255", "-FF", "-255", "bignum.create(\"-0xFF\")", "bignum.create(\"-255\")"},
        {"0", "00", "0", "bignum.create(\"0x00\")", "bignum.create(\"0\")"},
        {"10", "0A", "10", "bignum.create(\"0x0A\")", "bignum.create(\"10\")"},
        {"-7", "-07", "-7", "bignum.create(\"-0x07\")", "bignum.create(\"-7\")"},
        {"256", "0100", "256", "bignum.create(\"0x0100\")", "bignum.create(\"256\")"},
        {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "340282366920938463463374607431768211455", "bignum.create(\"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\")",
         "bignum.create(\"340282366920938463463374607431768211455\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Mpi x = from_text(c.text);
        EXPECT_EQ(bignum::digits(*x.get(), 16), c.hex);
        EXPECT_EQ(bignum::digits(*x.get(), 10), c.decimal);
        EXPECT_EQ(bignum::source_form(*x.get(), 16), c.hex_source);
        EXPECT_EQ(bignum::source_form(*x.get(), 10), c.decimal_source);
    }
}

TEST(BignumBytes, ReadsBigEndianMagnitudeAndWritesMinimalBytes) {
    struct Case {
        std::string bytes;
        const char* hex;
        std::string minimal;
    } cases[] = {
        {"", "00", ""},
        {std::string("\0\0\1", 3), "01", "\1"},
        {std::string("\0", 1), "00", ""},
        {"\xff", "FF", "\xff"},
        {std::string("\x01\x00", 2), "0100", std::string("\x01\x00", 2)},
        {std::string(9, '\0') + "\x80" + std::string(16, '\0'), "8000000000000000000000000000000000",
         "\x80" + std::string(16, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Mpi x;
        ASSERT_EQ(bignum::read_bytes(x.get(), c.bytes), 0);
        EXPECT_EQ(bignum::digits(*x.get(), 16), c.hex);
        EXPECT_EQ(bignum::magnitude_bytes(*x.get()), c.minimal);
        EXPECT_EQ(mbedtls_mpi_size(x.get()), c.minimal.size());
    }
    EXPECT_EQ(bignum::magnitude_bytes(*from_text("-0x0102").get()), "\x01\x02") << "the sign is dropped";
}

TEST(BignumBytes, NumbersPastTheLibraryLimitAreRefused) {
    Mpi x;
    std::string bytes(MBEDTLS_MPI_MAX_SIZE * 100, '\x7f');
    EXPECT_NE(bignum::read_bytes(x.get(), bytes), 0);
    std::string zeros_then_one(1 << 20, '\0');
    zeros_then_one += '\1';
    ASSERT_EQ(bignum::read_bytes(x.get(), zeros_then_one), 0) << "leading zeros take no room";
    EXPECT_EQ(bignum::digits(*x.get(), 10), "1");
    std::string many_digits(MBEDTLS_MPI_MAX_SIZE * 200, 'f');
    EXPECT_NE(bignum::read_text(x.get(), "0x" + many_digits), 0);
    std::string zeros(many_digits.size(), '0');
    for (const char* sign : {"", "-"}) {
        SCOPED_TRACE(sign);
        ASSERT_EQ(bignum::read_text(x.get(), sign + ("0x" + zeros) + "ff"), 0) << "nor in text";
        EXPECT_EQ(bignum::digits(*x.get(), 10), sign + std::string("255"));
        ASSERT_EQ(bignum::read_text(x.get(), sign + zeros + "255"), 0);
        EXPECT_EQ(bignum::digits(*x.get(), 10), sign + std::string("255"));
    }
}

TEST(BignumOps, PowModWithNegativeExponentUsesTheInverse) {
    struct Case {
        const char *a, *e, *m, *result;  // result nullptr: fails
    } cases[] = {
        {"4", "13", "497", "445"}, {"5", "-1", "7", "3"},    {"5", "-2", "7", "2"},     {"-3", "3", "7", "1"},
        {"-3", "-1", "7", "2"},    {"5", "0", "1", "0"},     {"5", "-3", "1", "0"},     {"0", "0", "7", "1"},
        {"3", "-1", "9", nullptr}, {"2", "3", "8", nullptr}, {"2", "3", "-7", nullptr}, {"2", "3", "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "^" + c.e + " mod " + c.m);
        Mpi x;
        int rc = bignum::pow_mod(x.get(), *from_text(c.a).get(), *from_text(c.e).get(), *from_text(c.m).get());
        if (c.result == nullptr) {
            EXPECT_NE(rc, 0);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(bignum::digits(*x.get(), 10), c.result);
        }
    }
}

TEST(BignumOps, ShiftKeepsTheSignAndNegativeCountsGoTheOtherWay) {
    struct Case {
        const char* x;
        long long count;
        const char* result;
    } cases[] = {
        {"5", 1, "10"},
        {"5", -1, "2"},
        {"-5", -1, "-2"},
        {"-5", 8, "-1280"},
        {"-1", -1, "0"},
        {"255", -8, "0"},
        {"255", -1000000, "0"},
        {"7", 0, "7"},
        {"0", 100, "0"},
        {"0", 1LL << 40, "0"},
        {"1", 64, "18446744073709551616"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.x) + " shifted " + std::to_string(c.count));
        Mpi x;
        ASSERT_EQ(bignum::shift(x.get(), *from_text(c.x).get(), c.count), 0);
        EXPECT_EQ(bignum::digits(*x.get(), 10), c.result);
        EXPECT_EQ(x.get()->s == -1, c.result[0] == '-');
    }
    Mpi x;
    EXPECT_NE(bignum::shift(x.get(), *from_text("1").get(), 1LL << 40), 0) << "too large to hold";
}

int failing_random(void*, unsigned char*, size_t) { return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED; }

int counting_random(void* context, unsigned char* out, size_t size) {
    *static_cast<size_t*>(context) += size;
    return bignum::os_random(nullptr, out, size);
}

TEST(RsaKey, FailingRandomSourceEndsGenerationWithItsCode) {
    bignum::RsaKey key;
    EXPECT_EQ(bignum::generate_rsa_key(key, 512, 65537, failing_random), MBEDTLS_ERR_ENTROPY_SOURCE_FAILED);
}

TEST(RsaKey, EveryRandomByteComesFromTheGivenSource) {
    for (unsigned bits : {128u, 129u, 255u}) {
        SCOPED_TRACE(bits);
        size_t used = 0;
        bignum::RsaKey key;
        ASSERT_EQ(bignum::generate_rsa_key(key, bits, 3, counting_random, &used), 0);
        EXPECT_GT(used, 0u);
        EXPECT_EQ(mbedtls_mpi_bitlen(key.n.get()), bits);
        EXPECT_EQ(key.length, (bits + 7) / 8);
        EXPECT_GT(mbedtls_mpi_cmp_mpi(key.p.get(), key.q.get()), 0);
    }
}

TEST(RsaKey, EvenOrTooSmallParametersAreRefusedAtOnce) {
    bignum::RsaKey key;
    EXPECT_EQ(bignum::generate_rsa_key(key, 512, 65536), MBEDTLS_ERR_MPI_BAD_INPUT_DATA);
    EXPECT_EQ(bignum::generate_rsa_key(key, 512, 1), MBEDTLS_ERR_MPI_BAD_INPUT_DATA);
    EXPECT_EQ(bignum::generate_rsa_key(key, 127, 65537), MBEDTLS_ERR_MPI_BAD_INPUT_DATA);
}

}  // namespace
