#include "simreader/card.h"

#include "simreader/secure_card.h"

#include <sodium/utils.h>

#include <algorithm>
#include <cstring>

namespace kvx::simreader {
namespace {

constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsGetChallenge = 0x84;

Bytes status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

// Built-in commands answer only on the basic and logical channels without secure messaging;
// anything else is left to the rows.
bool plain_class(uint8_t cla) { return (cla & 0xFC) == 0x00; }

Bytes verify(const ReaderSetup& setup, CardState& state, const uint8_t* command, size_t size) {
    if (state.retries_left == 0) return status(0x6983);
    // No data (case 1, or Lc 0): asks whether verification is still needed.
    if (size == 4 || (size == 5 && command[4] == 0)) {
        return state.verified ? status(0x9000) : status(static_cast<uint16_t>(0x63C0 | state.retries_left));
    }
    size_t lc = command[4];
    if (size < 5 || (size != 5 + lc && size != 6 + lc)) return status(0x6700);
    const Bytes& pin = *setup.pin;
    bool same = lc == pin.size() && sodium_memcmp(command + 5, pin.data(), lc) == 0;
    if (same) {
        state.retries_left = setup.pin_retries;
        state.verified = true;
        return status(0x9000);
    }
    state.verified = false;
    --state.retries_left;
    return status(static_cast<uint16_t>(0x63C0 | state.retries_left));
}

Bytes get_challenge(const ReaderSetup& setup, CardState& state, const uint8_t* command, size_t size,
                    const RandomSource& random) {
    if (command[2] != 0 || command[3] != 0) return status(0x6A86);
    if (size != 5) return status(0x6700);
    Bytes answer;
    if (setup.fixed_challenge) {
        answer = *setup.fixed_challenge;
    } else {
        answer.resize(command[4] == 0 ? 256 : command[4]);
        random(answer.data(), answer.size());
    }
    // The challenge starts the send sequence of secure messaging.
    std::memset(state.nonce, 0, sizeof state.nonce);
    std::memcpy(state.nonce, answer.data(), std::min(answer.size(), sizeof state.nonce));
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

}  // namespace

CardState initial_card_state(const ReaderSetup& setup) {
    CardState state;
    state.retries_left = setup.pin ? setup.pin_retries : 0;
    return state;
}

void end_session(CardState& state) {
    state.verified = false;
    std::memset(state.nonce, 0, sizeof state.nonce);
}

Bytes card_answer(const ReaderSetup& setup, CardState& state, const uint8_t* command, size_t size,
                  const RandomSource& random) {
    if (size < 4) return status(0x6700);
    if (setup.secure_messaging && is_protected_class(command[0])) {
        // A protected GET CHALLENGE sets a new nonce; its own answer goes under the old one.
        uint8_t nonce[sizeof state.nonce];
        std::memcpy(nonce, state.nonce, sizeof nonce);
        Bytes answer = secure_answer(*setup.secure_messaging, nonce, command, size, [&](const Bytes& plain) {
            return card_answer(setup, state, plain.data(), plain.size(), random);
        });
        // Big-endian count up by one, after the answer was protected under the old value.
        for (size_t i = sizeof state.nonce; i-- > 0;) {
            if (++state.nonce[i] != 0) break;
        }
        return answer;
    }
    if (plain_class(command[0])) {
        if (command[1] == kInsVerify && command[2] == 0x00 && setup.pin) return verify(setup, state, command, size);
        if (command[1] == kInsGetChallenge) return get_challenge(setup, state, command, size, random);
    }
    for (const ResponseRow& row : setup.rows) {
        if (!row.pattern.matches(command, size)) continue;
        if (row.needs_pin && !state.verified) return status(0x6982);
        return row.response;
    }
    return status(0x6D00);
}

}  // namespace kvx::simreader
