#include "libex/pcsc/apdu_chain.h"

namespace kvx::pcsc {
namespace {

uint8_t byte_at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// An extended Le field: two bytes, 0000 meaning 65536.
std::string extended_le(uint8_t le) {
    const unsigned n = le == 0 ? 256 : le;
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

}  // namespace

std::string get_response_command(uint8_t cla, uint8_t le) {
    // Channels 0-3 are the two low bits of the first interindustry class (and of the
    // proprietary classes built like it), channels 4-19 the low four bits of the further one.
    const uint8_t channel_cla =
        (cla & 0x40) ? static_cast<uint8_t>(0x40 | (cla & 0x0F)) : static_cast<uint8_t>(cla & 0x03);
    return std::string{static_cast<char>(channel_cla), '\xC0', '\x00', '\x00', static_cast<char>(le)};
}

bool with_le(std::string_view command, uint8_t le, std::string* out) {
    const size_t n = command.size();
    if (n < 4) return false;
    const std::string_view header = command.substr(0, 4);
    const std::string short_le(1, static_cast<char>(le));
    if (n == 4) {  // case 1
        *out = std::string(header) + short_le;
        return true;
    }
    const size_t lc = byte_at(command, 4);
    if (n == 5) {  // case 2, short
        *out = std::string(header) + short_le;
        return true;
    }
    if (lc != 0 && (n == 5 + lc || n == 6 + lc)) {  // cases 3 and 4, short
        *out = std::string(command.substr(0, 5 + lc)) + short_le;
        return true;
    }
    if (lc != 0 || n < 7) return false;
    if (n == 7) {  // case 2, extended
        *out = std::string(command.substr(0, 5)) + extended_le(le);
        return true;
    }
    const size_t extended_lc = static_cast<size_t>(byte_at(command, 5)) << 8 | byte_at(command, 6);
    if (extended_lc != 0 && (n == 7 + extended_lc || n == 9 + extended_lc)) {  // cases 3 and 4, extended
        *out = std::string(command.substr(0, 7 + extended_lc)) + extended_le(le);
        return true;
    }
    return false;
}

long follow_chain(std::string_view command, const SendCommand& send, ChainResult* result) {
    *result = ChainResult();
    std::string sent(command);
    std::string answer;
    bool corrected = false;  // the command just sent is itself a 6Cxx correction
    int rounds = 0;
    for (;;) {
        if (const long failure = send(sent, &answer)) return failure;
        if (answer.size() < 2) {
            result->data += answer;
            result->sw = -1;
            return 0;
        }
        const uint8_t sw1 = byte_at(answer, answer.size() - 2);
        const uint8_t sw2 = byte_at(answer, answer.size() - 1);
        result->sw = sw1 << 8 | sw2;
        std::string next;
        if (sw1 == 0x6C && !corrected && with_le(sent, sw2, &next)) {
            // The answer to a wrong Le carries no data worth keeping.
            sent = next;
            corrected = true;
            continue;
        }
        result->data.append(answer, 0, answer.size() - 2);
        if (sw1 != 0x61 || command.empty()) return 0;
        if (rounds == max_get_response_rounds) {
            result->rounds_exhausted = true;
            return 0;
        }
        ++rounds;
        sent = get_response_command(byte_at(command, 0), sw2);
        corrected = false;
    }
}

}  // namespace kvx::pcsc
