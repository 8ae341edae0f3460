// How a simulated card answers a command APDU: secure messaging when it has keys, VERIFY
// against its one PIN, GET CHALLENGE, then the description's rows.
#pragma once
#include "simreader/card_description.h"

#include <functional>

namespace kvx::simreader {

struct CardState {
    unsigned retries_left = 0;
    bool verified = false;  // lost on every reset or power cycle
    uint8_t nonce[8] = {};  // secure messaging: the last challenge, counted up per command
};

CardState initial_card_state(const ReaderSetup& setup);

// A reset or power loss: the PIN is no longer verified and a secure-messaging session ends.
void end_session(CardState& state);

using RandomSource = std::function<void(uint8_t* buffer, size_t size)>;

// The response APDU, status word included.
Bytes card_answer(const ReaderSetup& setup, CardState& state, const uint8_t* command, size_t size,
                  const RandomSource& random);

}  // namespace kvx::simreader
