// The simulated reader's card description: what it accepts, what it refuses and where, and
// how the simulated card answers commands, in clear and in secure messaging.
#include "simreader/card.h"
#include "simreader/card_description.h"

#include "libex/sm/secure_messaging.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvx::simreader::Bytes;
using kvx::simreader::CardPresence;
using kvx::simreader::Description;
using kvx::simreader::EntryPoint;
using kvx::simreader::FaultKind;
using kvx::simreader::HandshakeMode;
using kvx::simreader::parse_description;

Description parse_ok(const std::string& text) {
    std::string error;
    auto description = parse_description(text, "t.card", &error);
    EXPECT_TRUE(description) << error;
    return description ? *description : Description{};
}

TEST(SimCardDescription, ReadsEveryStatement) {
    Description d = parse_ok(
        "# comment line\n"
        "handshake wrong\n"
        "fault SCardTransmit 2 reset\n"
        "fault SCardTransmit 3-7 io   # trailing comment\n"
        "fault SCardReconnect 4- nocard\n"
        "\n"
        "reader Reader #1 (USB)\r\n"
        "card after 1500 empty\n"
        "atr 3B 02 14 50\n"
        "protocols T0\n"
        "pin 31 32 33 34 retries 5\n"
        "challenge 0102030405060708\n"
        "apdu 00A4 04?? * => 9000\n"
        "locked 00B0* => AB{3} 9000\n"
        "reader Second\n"
        "card absent\n");
    EXPECT_EQ(d.handshake, HandshakeMode::Wrong);
    ASSERT_EQ(d.faults.size(), 3u);
    EXPECT_EQ(d.faults[0].entry, EntryPoint::Transmit);
    EXPECT_EQ(d.faults[0].first_call, 2u);
    EXPECT_EQ(d.faults[0].last_call, 2u);
    EXPECT_EQ(d.faults[0].kind, FaultKind::Reset);
    EXPECT_EQ(d.faults[1].last_call, 7u);
    EXPECT_EQ(d.faults[1].kind, FaultKind::Io);
    EXPECT_EQ(d.faults[2].entry, EntryPoint::Reconnect);
    EXPECT_EQ(d.faults[2].last_call, UINT64_MAX);
    ASSERT_EQ(d.readers.size(), 2u);
    const auto& r = d.readers[0];
    EXPECT_EQ(r.name, "Reader #1 (USB)");
    EXPECT_EQ(r.presence, CardPresence::Later);
    EXPECT_EQ(r.appear_after_ms, 1500u);
    EXPECT_TRUE(r.empty_until_appear);
    EXPECT_EQ(hex(r.atr.data(), r.atr.size()), "3B021450");
    EXPECT_TRUE(r.offers_t0);
    EXPECT_FALSE(r.offers_t1);
    EXPECT_EQ(hex(r.pin->data(), r.pin->size()), "31323334");
    EXPECT_EQ(r.pin_retries, 5u);
    EXPECT_EQ(r.fixed_challenge->size(), 8u);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_FALSE(r.rows[0].needs_pin);
    EXPECT_TRUE(r.rows[1].needs_pin);
    EXPECT_EQ(hex(r.rows[1].response.data(), r.rows[1].response.size()), "ABABAB9000");
    EXPECT_EQ(d.readers[1].presence, CardPresence::Absent);
    // A card without an atr line still gets a valid ATR.
    EXPECT_EQ(hex(d.readers[1].atr.data(), d.readers[1].atr.size()), "3B80800101");
}

TEST(SimCardDescription, EmptyAtrAndLongResponsesAreAccepted) {
    Description d = parse_ok("reader R\natr\napdu * => 00{1100} 9000\n");
    EXPECT_TRUE(d.readers[0].atr.empty());
    EXPECT_EQ(d.readers[0].rows[0].response.size(), 1102u);
}

TEST(SimCardDescription, RefusesMalformedLinesNamingFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"reader R\natrr 3B00\n", "t.card:2: unknown statement 'atrr'"},
        {"atr 3B00\n", "t.card:1: 'atr' before the first 'reader'"},
        {"reader R\natr 3B0\n", "t.card:2: bad hex near '0'"},
        {"reader R\natr 3B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00\n",
         "t.card:2: more than 33 bytes"},
        {"reader R\natr 3B\natr 3B\n", "t.card:3: 'atr' given twice for reader 'R'"},
        {"reader R\nreader R\n", "t.card:2: reader 'R' given twice"},
        {"reader\n", "t.card:1: a reader needs a name"},
        {"reader R\ncard maybe\n", "t.card:2: card must be present, absent or after MS"},
        {"reader R\ncard after soon\n", "t.card:2: 'card after' needs a number of milliseconds"},
        {"reader R\ncard after 10 full\n", "t.card:2: 'card after MS' may only be followed by 'empty'"},
        {"reader R\nprotocols T2\n", "t.card:2: unknown protocol 'T2' (T0 or T1)"},
        {"reader R\npin 1234 retries 16\n", "t.card:2: a PIN is 'pin HEX retries N' with N from 1 to 15"},
        {"reader R\npin 1234\n", "t.card:2: a PIN is 'pin HEX retries N' with N from 1 to 15"},
        {"reader R\napdu 00A4\n", "t.card:2: a row is 'PATTERN => RESPONSE'"},
        {"reader R\napdu 00A => 9000\n", "t.card:2: bad pattern near 'A'"},
        {"reader R\napdu => 9000\n", "t.card:2: empty command pattern"},
        {"reader R\napdu * => 90\n", "t.card:2: a response needs at least its two status bytes"},
        {"reader R\napdu * => {3} 9000\n", "t.card:2: a repeat is XX{N} with N from 1 to 65538"},
        {"reader R\napdu * => 00{70000}\n", "t.card:2: a repeat is XX{N} with N from 1 to 65538"},
        {"fault SCardTransmit 0 reset\n", "t.card:1: calls must be N, N-M or N- with 1 <= N <= M"},
        {"fault SCardTransmit 5-2 reset\n", "t.card:1: calls must be N, N-M or N- with 1 <= N <= M"},
        {"fault SCardTransmit 99999999999 reset\n", "t.card:1: calls must be N, N-M or N- with 1 <= N <= M"},
        {"fault SCardTransmitA 1 reset\n", "t.card:1: unknown entry point 'SCardTransmitA'"},
        {"fault SCardTransmit 1 melt\n", "t.card:1: unknown fault kind 'melt'"},
        {"fault SCardStatus 1 oversize\n", "t.card:1: 'oversize' applies to SCardTransmit only"},
        {"fault SCardTransmit 1\n", "t.card:1: a fault is 'fault ENTRY CALLS KIND'"},
        {"handshake answer\nhandshake fail\n", "t.card:2: 'handshake' given twice"},
        {"handshake maybe\n", "t.card:1: handshake mode must be answer, unchanged, wrong or fail"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_description(c.text, "t.card", &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(SimCardDescription, BuiltInDefaultParses) {
    Description d = parse_ok(std::string(kvx::simreader::default_description_text()));
    ASSERT_EQ(d.readers.size(), 2u);
    EXPECT_EQ(d.readers[0].name, "Simulated Reader 0");
    EXPECT_EQ(d.readers[1].presence, CardPresence::Absent);
    EXPECT_TRUE(d.readers[0].pin);
}

TEST(SimCardPattern, MatchesNibblesAndRuns) {
    struct Case {
        const char* pattern;
        const char* command;
        bool matches;
    };
    const Case cases[] = {
        {"00A40400", "00A40400", true},
        {"00A40400", "00A4040000", false},
        {"00A4 04 *", "00A404", true},
        {"00A404*", "00A4040C07A0", true},
        {"0?A4", "03A4", true},
        {"0?A4", "13A4", false},
        {"??B0", "FFB0", true},
        {"*9000", "AB9000", true},
        {"*90 00", "AB9001", false},
        {"00*B0*01", "00AAB0CCB001", true},
        {"00*B0*01", "00AAB0CC02", false},
        {"*", "", true},
        {"00", "", false},
    };
    for (const Case& c : cases) {
        std::string error;
        auto d = parse_description(std::string("reader R\napdu ") + c.pattern + " => 9000\n", "t", &error);
        ASSERT_TRUE(d) << error;
        Bytes command = unhex(c.command);
        EXPECT_EQ(d->readers[0].rows[0].pattern.matches(command.data(), command.size()), c.matches)
            << c.pattern << " vs " << c.command;
    }
}

class SimCardAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto d = parse_description(
            "reader R\npin 31323334 retries 3\n"
            "apdu 00A4* => 9000\nlocked 00B0* => CAFE 9000\napdu 0C* => 6988\n",
            "t", &error);
        ASSERT_TRUE(d) << error;
        description = *d;
        state = kvx::simreader::initial_card_state(description.readers[0]);
    }
    std::string send(const std::string& command) {
        Bytes apdu = unhex(command);
        Bytes answer = kvx::simreader::card_answer(description.readers[0], state, apdu.data(), apdu.size(),
                                                   [](uint8_t* b, size_t n) {
                                                       for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
                                                   });
        return hex(answer.data(), answer.size());
    }
    Description description;
    kvx::simreader::CardState state;
};

TEST_F(SimCardAnswers, VerifyCountsDownBlocksAndResets) {
    EXPECT_EQ(send("00B00000"), "6982");
    EXPECT_EQ(send("00200081"), "63C3");  // status query
    EXPECT_EQ(send("002000810431323335"), "63C2");
    EXPECT_EQ(send("002000810431323334"), "9000");  // right PIN restores the counter
    EXPECT_EQ(send("00200081"), "9000");
    EXPECT_EQ(send("00B0000000"), "CAFE9000");
    EXPECT_EQ(send("0020008103313233"), "63C2");  // a shorter PIN is wrong too, and unverifies
    EXPECT_EQ(send("00B00000"), "6982");
    EXPECT_EQ(send("0020008104313233"), "6700");  // Lc says more than there is
    EXPECT_EQ(send("002000810431323300"), "63C1");
    EXPECT_EQ(send("002000810431323300"), "63C0");
    EXPECT_EQ(send("002000810431323334"), "6983");  // blocked: even the right PIN
    EXPECT_EQ(send("00200081"), "6983");
}

TEST_F(SimCardAnswers, ChallengeRowsAndUnknownCommands) {
    EXPECT_EQ(send("0084000004"), "010203049000");
    EXPECT_EQ(send("0084000000").size(), (256 + 2) * 2u);
    EXPECT_EQ(send("0084000104"), "6A86");
    EXPECT_EQ(send("00840000"), "6700");
    EXPECT_EQ(send("00A4040000"), "9000");
    EXPECT_EQ(send("00CA0000"), "6D00");
    EXPECT_EQ(send("00A4"), "6700");
    // Secure-messaging classes go to the rows, not to the built-in VERIFY.
    EXPECT_EQ(send("0C2000810431323334"), "6988");
}

}  // namespace

namespace {

// The card's secure messaging against kvx's own sm core on the script's side.
class SimSecureCard : public ::testing::Test {
protected:
    const Bytes enc = unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const Bytes mac = unhex("89ABCDEF0123456723456789ABCDEF01FEDCBA9876543210");

    void SetUp() override {
        std::string error;
        auto d = parse_description(
            "reader R\npin 31323334 retries 3\nchallenge 01020304050607FE\n"
            "sm 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 "
            "89ABCDEF0123456723456789ABCDEF01FEDCBA9876543210\n"
            "locked 00B0* => CAFE 9000\napdu 00DA* => 6A80\n",
            "t", &error);
        ASSERT_TRUE(d) << error;
        description = *d;
        state = kvx::simreader::initial_card_state(description.readers[0]);
    }
    Bytes send(const Bytes& command) {
        return kvx::simreader::card_answer(description.readers[0], state, command.data(), command.size(),
                                           [](uint8_t*, size_t) {});
    }
    // Protects the plain command under nonce, sends it and unwraps the answer: "SW data" in hex.
    std::string exchange(const std::string& plain_hex, const std::string& nonce_hex, const Bytes& mac_key) {
        Bytes plain = unhex(plain_hex), nonce = unhex(nonce_hex);
        std::optional<kvx::sm::CommandApdu> command =
            kvx::sm::parse_command(kvx::iso9797::ByteView(plain.data(), plain.size()));
        EXPECT_TRUE(command);
        if (!command) return "unparsed";
        std::optional<Bytes> wrapped = kvx::sm::securemessaging_encode(
            {kvx::iso9797::Des3Key(enc.data()), kvx::iso9797::Des3Key(mac_key.data())}, nonce.data(), *command);
        EXPECT_TRUE(wrapped);
        Bytes response = send(wrapped.value_or(Bytes()));
        std::string sw = hex(response.data() + response.size() - 2, 2);
        std::optional<kvx::sm::SmDecoded> decoded = kvx::sm::securemessaging_decode(
            {kvx::iso9797::Des3Key(enc.data()), kvx::iso9797::Des3Key(mac.data())}, nonce.data(), plain.data(),
            kvx::iso9797::ByteView(response.data(), response.size()));
        if (!decoded) return sw + " unprotected";
        EXPECT_TRUE(decoded->mac_ok);
        return sw + " " + hex(decoded->data.data(), decoded->data.size());
    }
    Description description;
    kvx::simreader::CardState state;
};

TEST_F(SimSecureCard, AnswersKvxSecureMessagingInKind) {
    EXPECT_EQ(hex(send(unhex("0084000008")).data(), 10), "01020304050607FE9000");
    EXPECT_EQ(exchange("00B0000002", "01020304050607FE", mac), "6982 ");  // locked: no data, 81 00
    EXPECT_EQ(exchange("002000810431323334", "01020304050607FF", mac), "9000 ");
    // The nonce counted up with a carry; an answer with data comes back enciphered.
    EXPECT_EQ(exchange("00B0000002", "0102030405060800", mac), "9000 CAFE");
    EXPECT_EQ(exchange("00DA000003AABBCC", "0102030405060801", mac), "6A80 ");
    // A replayed nonce or a wrong MAC key does not check out: 6988 without protection.
    EXPECT_EQ(exchange("00B0000002", "0102030405060801", mac), "6988 unprotected");
    EXPECT_EQ(exchange("00B0000002", "0102030405060803", enc), "6988 unprotected");
    // A reset ends the session: the nonce starts again from zero, the PIN is needed again.
    kvx::simreader::end_session(state);
    EXPECT_EQ(exchange("00B0000002", "0000000000000000", mac), "6982 ");
    // A protected GET CHALLENGE answers under the old nonce and starts a new sequence.
    EXPECT_EQ(exchange("0084000008", "0000000000000001", mac), "9000 01020304050607FE");
    EXPECT_EQ(exchange("002000810431323334", "01020304050607FF", mac), "9000 ");
    // Plain commands still reach the same card: the PIN verified in secure messaging holds.
    EXPECT_EQ(hex(send(unhex("00200081")).data(), 2), "9000");
}

TEST_F(SimSecureCard, RefusesMalformedProtectedCommands) {
    for (const char* command :
         {"0CB00000", "0CB0000003", "0CB00000038E0811", "0CB000000A8E08000000000000000000", "0CB00000048E0300"}) {
        Bytes reply = send(unhex(command));
        EXPECT_EQ(hex(reply.data(), reply.size()), "6988") << command;
    }
}

TEST(SimCardDescription, SecureMessagingKeys) {
    std::string error;
    auto d = parse_description("reader R\nsm 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123\n", "t", &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->readers[0].secure_messaging->mac, d->readers[0].secure_messaging->enc);
    EXPECT_FALSE(parse_description("reader R\nsm 0123456789ABCDEF23456789ABCDEF\n", "t", &error));
    EXPECT_EQ(error, "t:2: secure messaging is 'sm ENC-KEY [MAC-KEY]' with 24-byte keys");
}

}  // namespace
