// How a simulated card answers a command APDU: VERIFY against its one PIN, GET CHALLENGE,
// then the description's rows.
#pragma once
#include "simreader/card_description.h"

#include <functional>

namespace kvx::simreader {

struct CardState {
    unsigned retries_left = 0;
    bool verified = false;  // lost on every reset or power cycle
};

CardState initial_card_state(const ReaderSpec& spec);

using RandomSource = std::function<void(uint8_t* buffer, size_t size)>;

// The response APDU, status word included. A card that handles secure messaging would be
// one more step here, before the rows.
Bytes card_answer(const ReaderSpec& spec, CardState& state, const uint8_t* command, size_t size,
                  const RandomSource& random);

}  // namespace kvx::simreader
