// Sends arbitrary bytes to a simulated card with a PIN, rows and secure-messaging keys: as
// they are, marked as a protected command, and as a plain command that kvx's sm core protects.
// Every answer ends in a status word, and a command kvx protected always checks out and is
// answered in kind.
#include "libex/sm/secure_messaging.h"
#include "simreader/card.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const kvx::simreader::ReaderSetup& card() {
    static const kvx::simreader::Description description = [] {
        std::string error;
        auto parsed = kvx::simreader::parse_description(
            "reader F\npin 31323334 retries 3\nchallenge 0102030405060708\n"
            "sm 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123\n"
            "locked 00B0* => 00{300} 9000\napdu 00A4* => 9000\n",
            "fuzz", &error);
        require(parsed.has_value());
        return *parsed;
    }();
    return description.readers[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kvx::simreader;
    CardState state = initial_card_state(card());
    auto random = [](uint8_t* buffer, size_t length) { std::fill(buffer, buffer + length, 0x5A); };
    Bytes answer = card_answer(card(), state, data, size, random);
    require(answer.size() >= 2);
    if (size > 0) {
        Bytes command(data, data + size);
        command[0] |= 0x0C;
        answer = card_answer(card(), state, command.data(), command.size(), random);
        require(answer.size() >= 2);
    }
    if (size >= 4) {
        const Bytes& key = card().secure_messaging->enc;
        size_t lc = std::min(size - 4, kvx::sm::kSmMaxCommandData);
        state = initial_card_state(card());
        const uint8_t nonce[8] = {};
        uint8_t header[4] = {static_cast<uint8_t>(data[0] & 0xF3), data[1], data[2], data[3]};
        const kvx::sm::SmKeys keys{kvx::iso9797::Des3Key(key.data()), kvx::iso9797::Des3Key(key.data())};
        std::optional<Bytes> wrapped =
            kvx::sm::securemessaging_encode(keys, nonce, {header, kvx::iso9797::ByteView(data + 4, lc), 0});
        require(wrapped.has_value());
        answer = card_answer(card(), state, wrapped->data(), wrapped->size(), random);
        std::optional<kvx::sm::SmDecoded> decoded =
            kvx::sm::securemessaging_decode(keys, nonce, header, kvx::iso9797::ByteView(answer.data(), answer.size()));
        require(decoded && decoded->mac_ok);
    }
    return 0;
}
