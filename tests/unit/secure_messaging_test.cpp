#include "libex/sm/secure_messaging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::sm;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kEnc[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const uint8_t kMac[24] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4,
                          0xC3, 0xD2, 0xE1, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
const uint8_t kNonce[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
const uint8_t kHeader[4] = {0x00, 0xB0, 0x00, 0x00};

const SmKeys kKeys{iso9797::Des3Key(kEnc), iso9797::Des3Key(kMac)};

Bytes encode(const uint8_t header[4], const Bytes& data, unsigned le) {
    std::optional<Bytes> out =
        securemessaging_encode(kKeys, kNonce, CommandApdu{header, iso9797::ByteView(data.data(), data.size()), le});
    EXPECT_TRUE(out);
    return out.value_or(Bytes());
}

std::optional<SmDecoded> decode(const Bytes& response) {
    return securemessaging_decode(kKeys, kNonce, kHeader, iso9797::ByteView(response.data(), response.size()));
}

Bytes bytes_of(const SecretBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

// A protected command's 0x87 and 0x8E objects, followed by a status word, are a valid
// response to that command: both MACs cover nonce block, header block and the 0x87 object.
Bytes response_from(const Bytes& command) {
    Bytes response(command.begin() + 5, command.end() - 1);
    response.push_back(0x90);
    response.push_back(0x00);
    return response;
}

TEST(SecureMessaging, ParseCommandReadsLcAndLe) {
    struct Case {
        const char* name;
        Bytes apdu;
        bool parsed;
        Bytes data;
        unsigned le;
    };
    const Case cases[] = {
        {"case 2: Le only", {0x00, 0xB0, 0x00, 0x00, 0x10}, true, {}, 0x10},
        {"case 3: Lc and data", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, true, {0x3F, 0x00}, 0},
        {"case 4: Lc, data, Le", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x20}, true, {0x3F, 0x00}, 0x20},
        {"bytes after the data field are ignored", {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00, 0x20}, true, {0x3F}, 0},
        {"Lc 0 with a byte after it", {0x00, 0xA4, 0x04, 0x00, 0x00, 0x20}, true, {}, 0x20},
        {"fewer data bytes than Lc", {0x00, 0xA4, 0x04, 0x00, 0x03, 0x3F, 0x00}, false, {}, 0},
        {"header only", {0x00, 0xA4, 0x04, 0x00}, false, {}, 0},
    };
    for (const Case& c : cases) {
        std::optional<CommandApdu> command = parse_command(iso9797::ByteView(c.apdu.data(), c.apdu.size()));
        ASSERT_EQ(command.has_value(), c.parsed) << c.name;
        if (!command) continue;
        EXPECT_EQ(command->header, c.apdu.data()) << c.name;
        EXPECT_EQ(Bytes(command->data.data, command->data.data + command->data.size), c.data) << c.name;
        EXPECT_EQ(command->le, c.le) << c.name;
    }
}

TEST(SecureMessaging, EncodeLaysOutTheProtectedCommand) {
    struct Case {
        uint8_t cla;
        size_t lc;
        unsigned le;
        uint8_t protected_cla, protected_le;
    };
    const Case cases[] = {
        {0x00, 0, 0, 0x0C, 0x00},    {0x00, 2, 0x10, 0x0C, 0x25}, {0x03, 7, 0xE9, 0x0C, 0xFE},
        {0x80, 8, 0xEA, 0x8C, 0xFF}, {0x0C, 9, 0xF0, 0x0C, 0xFF}, {0x43, 231, 1, 0x4C, 0x16},
        {0xFF, 239, 0, 0xFC, 0x00},
    };
    for (const auto& c : cases) {
        const uint8_t header[4] = {c.cla, 0xA4, 0x04, 0x0C};
        const Bytes data(c.lc, 0x5A);
        const Bytes out = encode(header, data, c.le);
        const size_t p = c.lc - c.lc % 8 + 8;
        ASSERT_EQ(out.size(), p + 19) << c.lc;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
                  (Bytes{c.protected_cla, 0xA4, 0x04, 0x0C, uint8_t(p + 13), 0x87, uint8_t(p + 1), 0x01}));
        EXPECT_EQ(out[p + 8], 0x8E);
        EXPECT_EQ(out[p + 9], 0x08);
        EXPECT_EQ(out.back(), c.protected_le);
    }
}

TEST(SecureMessaging, EncodeRefusesDataTheOneByteLengthsCannotCarry) {
    const Bytes data(240, 0x11);
    EXPECT_FALSE(securemessaging_encode(kKeys, kNonce, CommandApdu{kHeader, iso9797::ByteView(data.data(), 240), 0}));
}

TEST(SecureMessaging, DecodeVerifiesAndDeciphers) {
    const Bytes data = {'h', 'e', 'l', 'l', 'o', 0x80, 0x00, 0x80, 0x01};
    const Bytes response = response_from(encode(kHeader, data, 0));
    const size_t mac_at = response.size() - 2 - 8;

    Bytes bad_mac = response;
    bad_mac[mac_at + 7] ^= 0x01;
    Bytes no_mac(response.begin(), response.begin() + mac_at - 2);
    no_mac.insert(no_mac.end(), {0x90, 0x00});
    Bytes status_first = {0x99, 0x02, 0x90, 0x00};
    status_first.insert(status_first.end(), response.begin(), response.end());
    // A MAC object longer than 8 bytes is compared on its first 8; a shorter one cannot match.
    Bytes long_mac = response;
    long_mac[mac_at - 1] = 9;
    long_mac.insert(long_mac.end() - 2, 0xEE);
    Bytes short_mac(response.begin(), response.begin() + mac_at + 4);
    short_mac[mac_at - 1] = 4;
    short_mac.insert(short_mac.end(), {0x90, 0x00});
    Bytes empty_mac(response.begin(), response.begin() + mac_at);
    empty_mac[mac_at - 1] = 0;
    empty_mac.insert(empty_mac.end(), {0x90, 0x00});

    struct Case {
        const char* name;
        Bytes response;
        bool mac_ok;
    };
    const Case cases[] = {
        {"MAC matches", response, true},        {"MAC differs", bad_mac, false},
        {"no MAC object", no_mac, true},        {"status object first", status_first, true},
        {"9-byte MAC object", long_mac, true},  {"4-byte MAC object", short_mac, false},
        {"empty MAC object", empty_mac, false},
    };
    for (const auto& c : cases) {
        std::optional<SmDecoded> decoded = decode(c.response);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->mac_ok, c.mac_ok) << c.name;
        EXPECT_EQ(bytes_of(decoded->data), data) << c.name;
    }
}

TEST(SecureMessaging, DecodeReturnsPlainPayloadsAsTheyAre) {
    const Bytes response = {0x81, 0x03, 0x01, 0x02, 0x03, 0x90, 0x00};
    std::optional<SmDecoded> decoded = decode(response);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(bytes_of(decoded->data), (Bytes{1, 2, 3}));
    EXPECT_TRUE(decoded->mac_ok);

    // The 0xFF form, far above the size the MAC input once had room for, is MACed whole.
    Bytes big = {0x81, 0xFF, 0x03, 0x00};
    big.resize(4 + 0x300, 0x42);
    big.insert(big.end(), {0x8E, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00});
    decoded = decode(big);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(bytes_of(decoded->data), Bytes(0x300, 0x42));
    EXPECT_FALSE(decoded->mac_ok);
}

TEST(SecureMessaging, DecodeFailsOnAnswersItCannotHandle) {
    const Bytes command = encode(kHeader, {1, 2, 3}, 0);
    const Bytes cryptogram(command.begin() + 8, command.begin() + 16);
    auto with = [](Bytes head, const Bytes& tail = {}) {
        head.insert(head.end(), tail.begin(), tail.end());
        head.insert(head.end(), {0x90, 0x00});
        return head;
    };
    struct Case {
        const char* name;
        Bytes response;
    };
    const Case cases[] = {
        {"empty", {}},
        {"status word only", {0x90, 0x00}},
        {"three bytes", {0x87, 0x90, 0x00}},
        {"no payload", with({0x99, 0x02, 0x90, 0x00, 0x8E, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"0x86 before 0x81", with({0x86, 0x01, 0x01, 0x81, 0x01, 0x55})},
        {"0x80 only", with({0x80, 0x01, 0x55})},
        {"0x87 one byte past the area", with({0x87, 0x0A, 0x01}, cryptogram)},
        {"0x87 far past the area", with({0x87, 0x40, 0x01}, cryptogram)},
        {"0x87 without indicator", with({0x87, 0x00})},
        {"0x87 with an empty cryptogram", with({0x87, 0x01, 0x01})},
        {"0x87 with a part block", with({0x87, 0x06, 0x01, 1, 2, 3, 4, 5})},
        {"0xFF form cut short", with({0x87, 0xFF, 0x00})},
        {"0xFF form past the area", with({0x87, 0xFF, 0x00, 0x0A, 0x01}, cryptogram)},
        {"trailing byte", with({0x81, 0x01, 0x55, 0x8E})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.response)) << c.name;
    }
}

}  // namespace
