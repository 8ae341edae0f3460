// Following 61xx and 6Cxx: the commands sent, against a card given as a script of answers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libex/pcsc/apdu_chain.h"
#include "test_hex.h"

namespace {

using namespace kvx::pcsc;

std::string bytes(const std::string& hex_text) {
    const std::vector<uint8_t> b = unhex(hex_text);
    return std::string(b.begin(), b.end());
}

std::string hex_of(const std::string& b) { return hex(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

TEST(PcscApduChain, GetResponseKeepsTheCommandsLogicalChannel) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x00, "00C0000010"}, {0x03, "03C0000010"}, {0x0C, "00C0000010"},  // secure messaging dropped
        {0x13, "03C0000010"},                                              // so is command chaining
        {0x40, "40C0000010"}, {0x4F, "4FC0000010"}, {0x6F, "4FC0000010"},  // further interindustry
        {0x80, "00C0000010"}, {0x81, "01C0000010"}, {0x84, "00C0000010"},  // proprietary, first form
        {0xC5, "45C0000010"},
    };
    for (const auto& [cla, command] : cases) EXPECT_EQ(hex_of(get_response_command(cla, 0x10)), command) << int(cla);
}

TEST(PcscApduChain, LeGoesWhereTheCommandsCaseHasIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"00B00000", "00B000001D"},    // case 1: appended
        {"00B0000000", "00B000001D"},  // case 2: replaced
        {"00B00000FF", "00B000001D"},
        {"00D6000002AABB", "00D6000002AABB1D"},                // case 3: appended
        {"00A4040002AABB00", "00A4040002AABB1D"},              // case 4: replaced
        {"00B00000000000", "00B0000000001D"},                  // extended case 2
        {"00D60000000002AABB", "00D60000000002AABB001D"},      // extended case 3
        {"00D60000000002AABB0000", "00D60000000002AABB001D"},  // extended case 4
    };
    for (const auto& [command, expected] : cases) {
        std::string out;
        ASSERT_TRUE(with_le(bytes(command), 0x1D, &out)) << command;
        EXPECT_EQ(hex_of(out), expected) << command;
    }
    std::string out;
    ASSERT_TRUE(with_le(bytes("00B00000000000"), 0x00, &out));
    EXPECT_EQ(hex_of(out), "00B00000000100") << "6C00 asks for 256 bytes, not 65536";
    for (const char* malformed :
         {"", "00B000", "00D6000003AABB", "00D6000001AABBCC", "00D60000000002AA", "00D600000000"}) {
        EXPECT_FALSE(with_le(bytes(malformed), 0x1D, &out)) << malformed;
    }
}

// A card as a list of (expected command, answer) in order; a command out of turn fails.
struct ScriptedCard {
    std::vector<std::pair<std::string, std::string>> turns;
    size_t next = 0;
    long failure_at = -1;

    SendCommand sender() {
        return [this](std::string_view command, std::string* answer) -> long {
            if (static_cast<long>(next) == failure_at) return 0x80100068;
            if (next >= turns.size()) {
                ADD_FAILURE() << "unexpected " << hex_of(std::string(command));
                return 0x8010001F;
            }
            EXPECT_EQ(hex_of(std::string(command)), turns[next].first) << "turn " << next;
            *answer = bytes(turns[next++].second);
            return 0;
        };
    }
};

TEST(PcscApduChain, FollowsTheCardsAnswers) {
    const struct {
        const char* name;
        const char* command;
        std::vector<std::pair<std::string, std::string>> turns;
        const char* data;
        int sw;
    } cases[] = {
        {"plain", "00B0000005", {{"00B0000005", "01020304059000"}}, "0102030405", 0x9000},
        {"warning as it stands", "00B0000005", {{"00B0000005", "01026282"}}, "0102", 0x6282},
        {"three rounds of 61xx",
         "01A4040002AABB00",
         {{"01A4040002AABB00", "6F6103"},
          {"01C0000003", "A1A2A36102"},
          {"01C0000002", "B1B26101"},
          {"01C0000001", "C19000"}},
         "6FA1A2A3B1B2C1",
         0x9000},
        {"6100 asks for 256", "00CA9F7F00", {{"00CA9F7F00", "6100"}, {"00C0000000", "AA9000"}}, "AA", 0x9000},
        {"6Cxx", "00B2010C00", {{"00B2010C00", "6C1D"}, {"00B2010C1D", "DD9000"}}, "DD", 0x9000},
        {"6Cxx then 61xx",
         "00B2010C",
         {{"00B2010C", "6C02"}, {"00B2010C02", "11226101"}, {"00C0000001", "339000"}},
         "112233",
         0x9000},
        {"GET RESPONSE corrected",
         "00B0000000",
         {{"00B0000000", "AA6110"}, {"00C0000010", "6C08"}, {"00C0000008", "BB9000"}},
         "AABB",
         0x9000},
        {"6Cxx once only", "00B0000000", {{"00B0000000", "6C10"}, {"00B0000010", "6C20"}}, "", 0x6C20},
        {"6Cxx without a place for Le", "00B000", {{"00B000", "6C10"}}, "", 0x6C10},
        {"short answer", "00B0000000", {{"00B0000000", "90"}}, "90", -1},
        {"empty answer", "00B0000000", {{"00B0000000", ""}}, "", -1},
    };
    for (const auto& c : cases) {
        ScriptedCard card{c.turns};
        ChainResult result;
        EXPECT_EQ(follow_chain(bytes(c.command), card.sender(), &result), 0) << c.name;
        EXPECT_EQ(card.next, c.turns.size()) << c.name;
        EXPECT_EQ(hex_of(result.data), c.data) << c.name;
        EXPECT_EQ(result.sw, c.sw) << c.name;
        EXPECT_FALSE(result.rounds_exhausted) << c.name;
    }
}

TEST(PcscApduChain, StopsAfterThirtyTwoRounds) {
    ScriptedCard card;
    card.turns.push_back({"00CA010000", "006101"});
    for (int i = 1; i <= max_get_response_rounds; ++i) card.turns.push_back({"00C0000001", "016101"});
    ChainResult result;
    EXPECT_EQ(follow_chain(bytes("00CA010000"), card.sender(), &result), 0);
    EXPECT_EQ(card.next, 33u);
    EXPECT_EQ(result.sw, 0x6101) << "the last answer as it stands";
    EXPECT_TRUE(result.rounds_exhausted);
    EXPECT_EQ(result.data, bytes("00") + std::string(32, '\x01'));
}

TEST(PcscApduChain, AFailureInTheChainEndsIt) {
    ScriptedCard card{{{"00B0000000", "AA6110"}, {"00C0000010", "BB9000"}}};
    card.failure_at = 1;
    ChainResult result;
    EXPECT_EQ(follow_chain(bytes("00B0000000"), card.sender(), &result), 0x80100068);
}

}  // namespace
