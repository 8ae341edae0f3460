#include "libex/der/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvx::der;
using namespace std::string_literals;

struct Expected {
    unsigned tag;
    std::string value;
};

std::vector<Expected> objects_of(const std::string& data, const Walk& w) {
    std::vector<Expected> out;
    for (const Object& o : w.objects) out.push_back({o.tag, data.substr(o.offset, o.size)});
    return out;
}

bool operator==(const Expected& a, const Expected& b) { return a.tag == b.tag && a.value == b.value; }

TEST(DerWalk, SplitsTopLevelObjectsAndStopsAtPadding) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<Expected> objects;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"sequence", "\x30\x03\x02\x01\x05"s, {{0x30, "\x02\x01\x05"s}}},
        {"two objects", "\x04\x01\x41\x02\x00"s, {{0x04, "A"}, {0x02, ""}}},
        {"FF padding", "\x04\x01\x41\xFF\xFF\xFF"s, {{0x04, "A"}}},
        {"00 padding", "\x04\x01\x41\x00\x00\x00"s, {{0x04, "A"}}},
        {"single trailing 00", "\x04\x01\x41\x00"s, {{0x04, "A"}}},
        {"single trailing FF", "\x04\x01\x41\xFF"s, {{0x04, "A"}}},
        {"00 00 at the end", "\x04\x01\x41\x00\x00"s, {{0x04, "A"}}},
        {"FF then 00 two on", "\x04\x01\x41\xFF\x01\x00"s, {{0x04, "A"}}},
        {"tag 0 object", "\x00\x01\x41"s, {{0x00, "A"}}},
        {"long form 1 byte", "\x04\x81\x01\x41"s, {{0x04, "A"}}},
        {"long form 4 bytes", "\x04\x84\x00\x00\x00\x01\x41"s, {{0x04, "A"}}},
        {"long form zero", "\x04\x82\x00\x00\x05\x00"s, {{0x04, ""}, {0x05, ""}}},
        {"left as found inside", "\x30\x02\x1F\x80"s, {{0x30, "\x1F\x80"s}}},
        // High tag numbers: the identifier bytes read as one number.
        {"two-byte tag", "\x9F\x7F\x01\x01"s, {{0x9F7F, "\x01"s}}},
        {"EMV record",
         "\x70\x09\x5F\x20\x02\x41\x42\x9F\x7F\x00\x00"s,
         {{0x70, "\x5F\x20\x02\x41\x42\x9F\x7F\x00\x00"s}}},
        {"constructed two-byte", "\x7F\x49\x03\x86\x01\x04"s, {{0x7F49, "\x86\x01\x04"s}}},
        {"three-byte tag", "\x9F\x81\x21\x81\x01\xAA"s, {{0x9F8121, "\xAA"s}}},
        {"after a one-byte tag", "\x04\x00\xBF\x0C\x00"s, {{0x04, ""}, {0xBF0C, ""}}},
        {"universal class", "\x1F\x01\x00"s, {{0x1F01, ""}}},
        {"FF opens a tag when no padding", "\xFF\x01\x01\x41"s, {{0xFF01, "A"}}},
    };
    for (const auto& c : cases) {
        Walk w = walk(c.data);
        EXPECT_EQ(w.error, Error::none) << c.name;
        EXPECT_EQ(objects_of(c.data, w), c.objects) << c.name;
    }
}

TEST(DerWalk, ReportsMalformedObjectsWithWhatCameBefore) {
    struct Case {
        std::string data;
        const char* message;
        size_t objects_before;
    };
    const Case cases[] = {
        {"\x04\x05\x41"s, "unexpected end of the der object", 0},
        {"\x30\x81"s, "unexpected end of the der object", 0},
        {"\x30\x83\x00\x01"s, "unexpected end of the der object", 0},
        {"\x04"s, "unexpected end of the der object", 0},
        {"\x04\x84\xFF\xFF\xFF\xFF\x00"s, "unexpected end of the der object", 0},
        {"\x1F"s, "unsupported high tag number at der object offset 1", 0},
        {"\x5F\x81"s, "unsupported high tag number at der object offset 1", 0},
        {"\x04\x00\x9F\x81\x81\x01\x00"s, "unsupported high tag number at der object offset 3", 1},
        {"\x04\x00\xFF\x81\x81\x41"s, "unsupported high tag number at der object offset 3", 1},
        // The tag number opens with a zero digit: not written in the fewest bytes.
        {"\x5F\x80\x01\x00"s, "unsupported high tag number at der object offset 1", 0},
        {"\x04\x00\x9F\x80\x81\x01\x00"s, "unsupported high tag number at der object offset 3", 1},
        {"\x04\x00\xFF\x01\x41"s, "unexpected end of the der object", 1},
        {"\x9F\x7F"s, "unexpected end of the der object", 0},
        {"\x5F\x20\x80\x00\x00"s, "unsupported undefinite length at der object offset 3", 0},
        {"\x02\x00\x7F\x81\x21\x85\x00"s,
         "unsupported long definite length greater than 4 bytes at der object offset 6", 1},
        {"\x30\x80\x00\x00"s, "unsupported undefinite length at der object offset 2", 0},
        {"\x02\x01\x05\x30\x85\x00\x00\x00\x00\x01"s,
         "unsupported long definite length greater than 4 bytes at der object offset 5", 1},
        {"\x02\x01\x05\x04\x02\x41"s, "unexpected end of the der object", 1},
    };
    for (const auto& c : cases) {
        Walk w = walk(c.data);
        EXPECT_NE(w.error, Error::none) << c.message;
        EXPECT_EQ(error_message(w), c.message);
        EXPECT_EQ(w.objects.size(), c.objects_before) << c.message;
    }
}

TEST(DerHeader, UsesTheShortestLength) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "\x04\x00"s},
        {127, "\x04\x7F"s},
        {128, "\x04\x81\x80"s},
        {200, "\x04\x81\xC8"s},
        {255, "\x04\x81\xFF"s},
        {256, "\x04\x82\x01\x00"s},
        {300, "\x04\x82\x01\x2C"s},
        {65536, "\x04\x83\x01\x00\x00"s},
        {16777216, "\x04\x84\x01\x00\x00\x00"s},
        {0xFFFFFFFF, "\x04\x84\xFF\xFF\xFF\xFF"s},
    };
    for (const auto& [size, header] : cases) {
        std::string out;
        ASSERT_TRUE(encode_header(0x04, size, &out)) << size;
        EXPECT_EQ(out, header) << size;
        // The walk reads back what the header says.
        if (size < 1000) {
            Walk w = walk(out + std::string(size, 'x'));
            ASSERT_EQ(w.objects.size(), 1u);
            EXPECT_EQ(w.objects[0].size, size);
        }
    }
}

TEST(DerHeader, WritesTheIdentifierBytesOfTheTag) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x00, "\x00\x01"s},
        {0xFE, "\xFE\x01"s},
        {0x5F20, "\x5F\x20\x01"s},
        {0x9F7F, "\x9F\x7F\x01"s},
        {0x1F1E, "\x1F\x1E\x01"s},
        {0xBF0C, "\xBF\x0C\x01"s},
        {0x9F8121, "\x9F\x81\x21\x01"s},
        {0x7FFF7F, "\x7F\xFF\x7F\x01"s},
    };
    for (const auto& [tag, header] : cases) {
        std::string out;
        ASSERT_TRUE(encode_header(tag, 1, &out)) << tag;
        EXPECT_EQ(out, header) << tag;
        EXPECT_EQ(identifier_size(tag), header.size() - 1) << tag;
        Walk w = walk(out + "x");
        ASSERT_EQ(w.objects.size(), 1u) << tag;
        EXPECT_EQ(w.objects[0].tag, tag);
    }
}

TEST(DerHeader, RefusesWhatCannotBeEncoded) {
    const std::pair<uint64_t, TagCheck> tags[] = {
        {0x1F, TagCheck::high_tag},  {0xFF, TagCheck::high_tag}, {0x3F, TagCheck::high_tag},
        {0x100, TagCheck::bad},                                // 01 does not open the high tag number form
        {0x9E7F, TagCheck::bad},     {0x9F80, TagCheck::bad},  // the identifier would go on
        {0x9F0121, TagCheck::bad},                             // it ended after 9F 01
        {0x9F81A1, TagCheck::bad},   {0x1000000, TagCheck::bad}, {0x9F818121, TagCheck::bad},
        {0x5F8001, TagCheck::bad},   {0x1F807F, TagCheck::bad},  // a leading zero digit
        {0x9F8101, TagCheck::valid}, {0x9F02, TagCheck::valid},  // a low number in the long form, as EMV has it
        {0x9F7F, TagCheck::valid},   {0xFE, TagCheck::valid},
    };
    for (const auto& [tag, check] : tags) {
        EXPECT_EQ(check_tag(tag), check) << std::hex << tag;
        std::string out;
        EXPECT_EQ(encode_header(tag, 0, &out), check == TagCheck::valid) << std::hex << tag;
    }
    std::string out;
    EXPECT_FALSE(encode_header(0x04, 0x100000000ull, &out));
}

}  // namespace
