#include "libex/sm/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/test_hex.h"

using namespace kvx;
using namespace kvx::sm;

namespace {

struct CheckCase {
    const char* name;
    const char* area;
    bool valid;
};

TEST(Tlv, CheckAcceptsOnlyWholeObjectsThatEndAtTheArea) {
    const CheckCase cases[] = {
        {"empty area", "", true},
        {"one object", "8701AA", true},
        {"empty value", "8700", true},
        {"objects in a row",
         "8701AA99029000"
         "8E081122334455667788",
         true},
        {"0xFF form", "87FF0002AABB", true},
        {"0xFF form, empty value", "87FF0000", true},
        {"value one byte past the end", "8702AA", false},
        {"value far past the end", "87FEAA", false},
        {"0xFF form one byte short", "87FF0002AA", false},
        {"tag without length", "87", false},
        {"0xFF form cut in its length", "87FF00", false},
        {"0xFF form without length", "87FF", false},
        {"trailing tag", "8701AA99", false},
    };
    for (const auto& c : cases) {
        const auto area = unhex(c.area);
        EXPECT_EQ(TLV_Check(area.data(), area.size()), c.valid) << c.name;
    }
}

struct ExtractCase {
    const char* name;
    std::string area;
    uint8_t tag;
    bool found;
    size_t offset, length, header;
};

TEST(Tlv, ExtractFindsTheFirstMatchAndStopsAtTheFirstBrokenObject) {
    const ExtractCase cases[] = {
        {"after another object", "990290008E0411223344", 0x8E, true, 6, 4, 2},
        {"first of two", "8701AA8702BBCC", 0x87, true, 2, 1, 2},
        {"0xFF form", "87FF0003AABBCC", 0x87, true, 4, 3, 4},
        {"after a 0xFF-form object", "87FF0003AABBCC8E00", 0x8E, true, 9, 0, 2},
        {"0xFF length of 256", "81FF0100" + std::string(512, 'E'), 0x81, true, 4, 256, 4},
        {"absent", "8101AA9902AABB", 0x87, false, 0, 0, 0},
        {"match past the end", "8702AA", 0x87, false, 0, 0, 0},
        {"broken object before the match", "9905AA8701BB", 0x87, false, 0, 0, 0},
        {"match without length", "8101AA87", 0x87, false, 0, 0, 0},
        {"match with a cut 0xFF length", "8101AA87FF01", 0x87, false, 0, 0, 0},
        {"empty area", "", 0x87, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto area = unhex(c.area);
        TlvObject object;
        ASSERT_EQ(TLV_Extract(area.data(), c.tag, area.size(), &object), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(object.value_offset, c.offset) << c.name;
        EXPECT_EQ(object.value_length, c.length) << c.name;
        EXPECT_EQ(object.header_length, c.header) << c.name;
    }
}

}  // namespace
