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
        {"\x1F\x01\x00"s, "unsupported high tag number at der object offset 1", 0},
        {"\x04\x00\xFF\x01\x41"s, "unsupported high tag number at der object offset 3", 1},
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

TEST(DerHeader, RefusesWhatCannotBeEncoded) {
    std::string out;
    EXPECT_FALSE(encode_header(0x1F, 0, &out));
    EXPECT_FALSE(encode_header(0xFF, 0, &out));
    EXPECT_FALSE(encode_header(0x100, 0, &out));
    EXPECT_FALSE(encode_header(0x04, 0x100000000ull, &out));
    EXPECT_TRUE(encode_header(0xFE, 0, &out));
}

}  // namespace
