#include "libex/bin/base64.h"
#include "libex/bin/crc16.h"
#include "libex/bin/hex.h"
#include "libex/bin/numbers.h"
#include "libex/bin/unpack.h"
#include "libex/binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kvx::bin;
using namespace std::string_literals;

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF"s, "+/+/"},
        {"\0\0"s, "AAA="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text) << text;
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\r\nYmFy\n", "foobar"},
        {" Z m 9 v ", "foo"},
        {"Zm9v-_YmFy", "foobar"},  // the URL-safe characters are not ours
        {"Zm\x80\xFFg==", "fh"},   // high bytes skipped: "Zmg" is 2 bytes
        {"QQ==", "A"},
        {"Q===", ""},  // one character gives nothing
        {"Q", ""},
        {"QQ", "A"},
        {"QUI", "AB"},
        {"QQ==QUI=", "A\x04\x14"s},  // "=" in the middle is skipped: "QQQU" + "I"
        {"====\n\t", ""},
        {"Zm9vYg\0==Zm8="s,
         "foob\x06"
         "f"s},  // zero byte skipped: "Zm9vYgZm" + "8"
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 151 + 7));
    for (size_t n = 0; n <= data.size(); ++n) {
        std::string part = data.substr(0, n);
        std::string text = base64_encode(part);
        ASSERT_EQ(text.size(), base64_encoded_size(n));
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(base64_decode(text), part) << n;
        // Line breaks every 76 characters, as other encoders write them, change nothing.
        std::string wrapped;
        for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
        EXPECT_EQ(base64_decode(wrapped), part) << n;
    }
}

TEST(Crc16, MatchesTheCatalogueAndTheBitwiseDefinition) {
    auto crc = [](const std::string& s) { return crc16(reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
    EXPECT_EQ(crc("123456789"), 0x29B1);  // CRC-16/CCITT-FALSE check value
    EXPECT_EQ(crc(""), 0xFFFF);
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + i / 7));
    unsigned r = 0xFFFF;
    for (unsigned char byte : data) {
        r ^= unsigned(byte) << 8;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
    }
    EXPECT_EQ(crc(data), r);
    // Fed in two pieces, the register carries over.
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_EQ(crc16(p + 400, 600, crc16(p, 400)), r);
}

TEST(Numbers, Wrap32TruncatesAndWraps) {
    const std::pair<double, uint32_t> cases[] = {
        {0, 0},
        {31, 31},
        {-1, 0xFFFFFFFF},
        {2.9, 2},
        {-2.9, 0xFFFFFFFE},
        {4294967295.0, 0xFFFFFFFF},
        {4294967296.0, 0},
        {4294967296.0 + 258, 258},
        {-4294967296.0, 0},
        {1e20, 1661992960},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [number, value] : cases) EXPECT_EQ(kvx::binding::wrap_u32(number), value) << number;
}

TEST(Numbers, FlagsTextFollowsStrtoul) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"", true, 0},
        {"0b101", true, 5},
        {"0B11111111111111111111111111111111", true, 0xFFFFFFFF},
        {"0b100000000000000000000000000000000", true, 0xFFFFFFFF},  // past 32 bits
        {"0b-1", true, 0xFFFFFFFF},
        {"0b 11", true, 3},
        {"0x10", true, 16},
        {"0XfF", true, 255},
        {"0x0x1f", true, 31},
        {"0x1ffffffff", true, 0xFFFFFFFF},
        {"12", true, 12},
        {"12ab", false, 0},
        {"0b102", false, 0},
        {"0b", false, 0},
        {"0x", false, 0},
        {"0bz", false, 0},
        {"0xg", false, 0},
        {" ", false, 0},
        {"0b1 ", false, 0},
        {"12\0"s, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 7;
        EXPECT_EQ(flags_from_text(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Unpack, ReadsEachOptionInEitherOrder) {
    struct Case {
        std::string format, data;
        bool big_endian;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"%H", "\x01\x02", true, {258}},
        {"%H", "\x01\x02", false, {513}},
        {"%<%H", "\x01\x02", true, {513}},
        {"%<%>%H", "\x01\x02", false, {258}},
        {"%b%B", "\xFF\xFF", true, {-1, 255}},
        {"%B", "\x01\x02\x03", true, {1}},
        {"%h%H", "\x80\x00\x80\x00"s, true, {-32768, 32768}},
        {"%l%L", "\xFF\xFF\xFF\xFE\xFF\xFF\xFF\xFE", true, {-2, 4294967294.0}},
        {"%L", "\x78\x56\x34\x12", false, {0x12345678}},
        {"%f", "\x3F\xC0\x00\x00"s, true, {1.5}},
        {"%f", "\x00\x00\xC0\x3F"s, false, {1.5}},
        {"%d", "\xC0\x09\x21\xFB\x54\x44\x2D\x18", true, {-3.141592653589793}},
        {"%<%d", "\x18\x2D\x44\x54\xFB\x21\x09\xC0", true, {-3.141592653589793}},
        {"", "\x01", true, {}},
        {"%<%>", "", true, {}},
    };
    for (const auto& c : cases) {
        UnpackResult r = unpack(c.format, c.data, c.big_endian);
        EXPECT_EQ(r.error, UnpackError::none) << c.format;
        EXPECT_EQ(r.values, c.values) << c.format;
    }
}

TEST(Unpack, ReportsBadFormatsAndShortData) {
    struct Case {
        std::string format, data;
        UnpackError error;
        int option;
    };
    const Case cases[] = {
        {"%L", "\x01\x02\x03", UnpackError::too_short, -1},
        {"%B%H", "\x01\x02", UnpackError::too_short, -1},  // values read before are dropped
        {"%d", "1234567", UnpackError::too_short, -1},
        {"%x", "", UnpackError::invalid_option, 'x'},
        {"B", "\x01", UnpackError::invalid_option, 'B'},
        {"%B%", "\x01", UnpackError::invalid_option, -1},
        {"%B %B", "\x01\x02", UnpackError::invalid_option, ' '},
        {"%B%x", "", UnpackError::too_short, -1},  // options apply in order
        {"%\xE9", "", UnpackError::invalid_option, 0xE9},
        {"%\0"s, "", UnpackError::invalid_option, 0},
    };
    for (const auto& c : cases) {
        UnpackResult r = unpack(c.format, c.data, true);
        EXPECT_EQ(r.error, c.error) << c.format;
        EXPECT_EQ(r.option, c.option) << c.format;
        EXPECT_TRUE(r.values.empty()) << c.format;
    }
}

TEST(Hex, EncodesUpperCaseWithTheSeparatorBetweenBytes) {
    const struct {
        std::string bytes;
        std::string separator;
        std::string text;
    } cases[] = {
        {"", "", ""},
        {"", " ", ""},
        {"\x00"s, " ", "00"},
        {"\x00\x9f\xff\x5a"s, "", "009FFF5A"},
        {"\x00\x9f\xff\x5a"s, " ", "00 9F FF 5A"},
        {"\x6f\x0a"s, ", 0x", "6F, 0x0A"},
        {"\x01\x02"s, "\0"s,
         "01\x00"
         "02"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(c.bytes, c.separator), c.text) << c.text;
        // Blanks and ':' come back; other separators are no hex text.
        if (c.separator.find_first_not_of(" :") == std::string::npos) {
            EXPECT_EQ(hex_decode(c.text).bytes, c.bytes);
        }
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string text = hex_encode(all);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0x9F * 2, 6), "9FA0A1");
    EXPECT_EQ(hex_decode(text).bytes, all);
}

TEST(Hex, DecodesEitherCaseAndSkipsBlanksBetweenPairs) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  \t\n", ""},
        {"00A4", "\x00\xA4"s},
        {"00a4", "\x00\xA4"s},
        {"00 a4\t04:00\r\n0e", "\x00\xA4\x04\x00\x0E"s},
        {"::9f7f::", "\x9F\x7F"s},
        {" 5F20 ", "\x5F\x20"s},
    };
    for (const auto& [text, bytes] : cases) {
        const HexDecoded d = hex_decode(text);
        EXPECT_EQ(d.bad_position, 0u) << text;
        EXPECT_EQ(d.bytes, bytes) << text;
    }
}

TEST(Hex, NamesThePositionOfTheFirstBadCharacter) {
    const std::pair<std::string, size_t> cases[] = {
        {"G0", 1},
        {"0G", 2},
        {"00 0G", 5},
        {"0", 1},  // the digit left without its partner
        {"00A", 3},
        {"00 A ", 5},  // a blank inside a pair
        {"0 0", 2},
        {"00-11", 3},
        {"0x1F", 2},
        {"00\0"s
         "0",
         3},                // a zero byte is no digit
        {"00\xC3\xA4", 3},  // nor is a byte above 0x7F
        {"001122334", 9},
        {"aa,bb", 3},
    };
    for (const auto& [text, position] : cases) {
        const HexDecoded d = hex_decode(text);
        EXPECT_EQ(d.bad_position, position) << text;
        EXPECT_TRUE(d.bytes.empty()) << text;
    }
}

}  // namespace
