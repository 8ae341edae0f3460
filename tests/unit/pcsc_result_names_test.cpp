// The names of PC/SC result codes, against the codes pcsc-lite's header defines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "libex/pcsc/result_names.h"

namespace {

using kvx::pcsc::result_text;

std::string hex8(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

TEST(PcscResultNames, NameEveryCodeOfPcscLitesHeader) {
    std::ifstream header(KVX_PCSCLITE_HEADER);
    ASSERT_TRUE(header) << KVX_PCSCLITE_HEADER;
    const std::regex define(R"(^#define\s+(SCARD_[SFEWP]_\w+)\s+\(\(LONG\)0x([0-9A-Fa-f]{8})\))");
    std::map<uint32_t, std::string> first_name;
    std::string line;
    while (std::getline(header, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, define)) continue;
        first_name.emplace(static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)), m[1]);
    }
    ASSERT_GT(first_name.size(), 50u);
    for (const auto& [code, name] : first_name) {
        // Where the header gives a code two names the first one counts (SCARD_E_UNEXPECTED).
        EXPECT_EQ(result_text(code), name + " (" + hex8(code) + ")");
    }
    // The table holds nothing else but the reader drivers' ERROR_IO_DEVICE.
    size_t others = 0;
    for (auto n = kvx::pcsc::result_names_begin(); n != kvx::pcsc::result_names_end(); ++n) {
        if (first_name.count(n->code) == 0) {
            ++others;
            EXPECT_STREQ(n->name, "ERROR_IO_DEVICE");
        }
    }
    EXPECT_EQ(others, 1u);
}

TEST(PcscResultNames, GiveTheValueOfAnUnknownCode) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x8010000C, "SCARD_E_NO_SMARTCARD (0x8010000C)"},
        {0x8010001F, "SCARD_E_UNEXPECTED (0x8010001F)"},
        {0, "SCARD_S_SUCCESS (0x00000000)"},
        {1117, "ERROR_IO_DEVICE (0x0000045D)"},
        {0x80100022, "unknown PC/SC code 0x80100022"},
        {0xFFFFFFFF, "unknown PC/SC code 0xFFFFFFFF"},
        {1, "unknown PC/SC code 0x00000001"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(result_text(code), text);
}

}  // namespace
