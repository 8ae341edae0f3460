// The answers of ISO/IEC 7816-4 that ask for another command: 61xx (xx more bytes wait for
// GET RESPONSE) and 6Cxx (the same command again with Le xx). No PC/SC here: the caller sends.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvx::pcsc {

inline constexpr int max_get_response_rounds = 32;

// GET RESPONSE (INS C0) on the logical channel of a command with class byte cla.
std::string get_response_command(uint8_t cla, uint8_t le);

// The command with its Le set to le (a short Le, 00 meaning 256), in the command's own form;
// false when the command is no APDU whose Le has a place.
bool with_le(std::string_view command, uint8_t le, std::string* out);

struct ChainResult {
    std::string data;               // every answer's data, in order, without the status words
    int sw = -1;                    // the last status word; -1 when the last answer was shorter than two bytes
    bool rounds_exhausted = false;  // still 61xx after max_get_response_rounds
};

// Sends one command and returns 0 and the answer, or a failure code that ends the chain.
using SendCommand = std::function<long(std::string_view command, std::string* answer)>;

// Sends the command and follows 61xx with GET RESPONSE (at most max_get_response_rounds
// times) and 6Cxx by sending the command once more with the Le the card asked for. Stops at
// the first failure of send and returns it.
long follow_chain(std::string_view command, const SendCommand& send, ChainResult* result);

}  // namespace kvx::pcsc
