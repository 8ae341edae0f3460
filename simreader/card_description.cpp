#include "simreader/card_description.h"

#include <array>
#include <cstring>
#include <limits>

namespace kvx::simreader {

bool Pattern::matches(const uint8_t* data, size_t size) const {
    // Glob matching with one remembered star: on a mismatch the last `*` takes one more byte.
    size_t item = 0, position = 0;
    size_t star_item = SIZE_MAX, star_position = 0;
    while (position < size) {
        if (item < items_.size() && items_[item].any_run) {
            star_item = item++;
            star_position = position;
        } else if (item < items_.size() && (data[position] & items_[item].mask) == items_[item].value) {
            ++item;
            ++position;
        } else if (star_item != SIZE_MAX) {
            item = star_item + 1;
            position = ++star_position;
        } else {
            return false;
        }
    }
    while (item < items_.size() && items_[item].any_run) ++item;
    return item == items_.size();
}

namespace {

constexpr std::array<const char*, kEntryPointCount> kEntryNames = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardListReaders",
    "SCardListReaderGroups", "SCardConnect",        "SCardReconnect",      "SCardDisconnect",
    "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus",         "SCardGetStatusChange",
    "SCardControl",          "SCardTransmit",       "SCardCancel",         "SCardGetAttrib",
    "SCardSetAttrib",
};

struct KindName {
    const char* name;
    FaultKind kind;
};
constexpr KindName kKindNames[] = {
    {"reset", FaultKind::Reset},       {"unpowered", FaultKind::Unpowered}, {"nocard", FaultKind::NoCard},
    {"removed", FaultKind::Removed},   {"protocol", FaultKind::Protocol},   {"io", FaultKind::Io},
    {"oversize", FaultKind::Oversize},
};

// A card with no `atr` line still needs one: TS, T0, TD1 (T=0), TD2 (T=1), TCK.
const Bytes kDefaultAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
constexpr size_t kMaxReaderName = 127;
constexpr size_t kMaxPinSize = 64;
constexpr size_t kMaxChallengeSize = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// `#` opens a comment at the start of a line or as a word of its own, so "Reader #1" keeps
// its name.
std::string_view strip_comment(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '#') continue;
        if (i == 0) return {};
        if (is_blank(line[i - 1]) && (i + 1 == line.size() || is_blank(line[i + 1]))) return line.substr(0, i);
    }
    return line;
}

std::string_view next_word(std::string_view* rest) {
    std::string_view text = trim(*rest);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) ++end;
    *rest = trim(text.substr(end));
    return text.substr(0, end);
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_number(std::string_view text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

class Parser {
public:
    Parser(const std::string& file_name, std::string* error) : file_(file_name), error_(error) {}

    std::optional<Description> run(std::string_view text) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            std::string_view line = trim(strip_comment(text.substr(start, end - start)));
            if (!line.empty() && !statement(line)) return std::nullopt;
            start = end + 1;
        }
        for (ReaderSetup& reader : description_.readers) {
            if (reader.atr.empty() && !atr_given_for(reader)) reader.atr = kDefaultAtr;
        }
        return std::move(description_);
    }

private:
    // The statements of a reader section; all but the rows may stand once in a section.
    struct ReaderStatement {
        const char* keyword;
        bool (Parser::*parse)(std::string_view rest, ReaderSetup& reader);
        bool repeatable;
    };
    static constexpr size_t kReaderStatementCount = 8;
    static const ReaderStatement kReaderStatements[kReaderStatementCount];
    static constexpr uint32_t kAtrBit = 1u << 1;

    bool fail(const std::string& message) {
        if (error_) *error_ = file_ + ":" + std::to_string(line_) + ": " + message;
        return false;
    }

    bool atr_given_for(const ReaderSetup& reader) const {
        return seen_[static_cast<size_t>(&reader - description_.readers.data())] & kAtrBit;
    }

    bool statement(std::string_view line) {
        std::string_view rest = line;
        std::string keyword(next_word(&rest));
        if (keyword == "handshake") return handshake(rest);
        if (keyword == "fault") return fault(rest);
        if (keyword == "reader") return reader(rest);
        for (size_t i = 0; i < kReaderStatementCount; ++i) {
            const ReaderStatement& statement = kReaderStatements[i];
            if (keyword != statement.keyword) continue;
            if (description_.readers.empty()) return fail("'" + keyword + "' before the first 'reader'");
            ReaderSetup& current = description_.readers.back();
            uint32_t bit = uint32_t{1} << i;
            if (!statement.repeatable && (seen_.back() & bit)) {
                return fail("'" + keyword + "' given twice for reader '" + current.name + "'");
            }
            seen_.back() |= bit;
            return (this->*statement.parse)(rest, current);
        }
        return fail("unknown statement '" + keyword + "'");
    }

    bool handshake(std::string_view rest) {
        if (handshake_seen_) return fail("'handshake' given twice");
        handshake_seen_ = true;
        std::string_view mode = next_word(&rest);
        if (!rest.empty()) return fail("'handshake' takes one word");
        if (mode == "answer")
            description_.handshake = HandshakeMode::Answer;
        else if (mode == "unchanged")
            description_.handshake = HandshakeMode::Unchanged;
        else if (mode == "wrong")
            description_.handshake = HandshakeMode::Wrong;
        else if (mode == "fail")
            description_.handshake = HandshakeMode::Fail;
        else
            return fail("handshake mode must be answer, unchanged, wrong or fail");
        return true;
    }

    bool fault(std::string_view rest) {
        std::string_view entry_name = next_word(&rest);
        std::string_view calls = next_word(&rest);
        std::string_view kind_name = next_word(&rest);
        if (kind_name.empty() || !rest.empty()) return fail("a fault is 'fault ENTRY CALLS KIND'");
        Fault fault{};
        size_t entry = 0;
        while (entry < kEntryPointCount && entry_name != kEntryNames[entry]) ++entry;
        if (entry == kEntryPointCount) return fail("unknown entry point '" + std::string(entry_name) + "'");
        fault.entry = static_cast<EntryPoint>(entry);

        constexpr uint64_t kMaxCall = std::numeric_limits<uint32_t>::max();
        size_t dash = calls.find('-');
        bool calls_ok = parse_number(calls.substr(0, dash), kMaxCall, &fault.first_call);
        if (dash == std::string_view::npos) {
            fault.last_call = fault.first_call;
        } else if (dash + 1 == calls.size()) {
            fault.last_call = UINT64_MAX;
        } else {
            calls_ok = calls_ok && parse_number(calls.substr(dash + 1), kMaxCall, &fault.last_call);
        }
        if (!calls_ok || fault.first_call == 0 || fault.last_call < fault.first_call) {
            return fail("calls must be N, N-M or N- with 1 <= N <= M");
        }

        const KindName* kind = nullptr;
        for (const KindName& candidate : kKindNames) {
            if (kind_name == candidate.name) kind = &candidate;
        }
        if (!kind) return fail("unknown fault kind '" + std::string(kind_name) + "'");
        fault.kind = kind->kind;
        if (fault.kind == FaultKind::Oversize && fault.entry != EntryPoint::Transmit) {
            return fail("'oversize' applies to SCardTransmit only");
        }
        description_.faults.push_back(fault);
        return true;
    }

    bool reader(std::string_view name) {
        if (name.empty()) return fail("a reader needs a name");
        if (name.size() > kMaxReaderName) return fail("reader name longer than 127 characters");
        if (name.substr(0, 2) == "\\\\") return fail("reader names must not start with \\\\");
        for (const ReaderSetup& other : description_.readers) {
            if (other.name == name) return fail("reader '" + std::string(name) + "' given twice");
        }
        description_.readers.emplace_back();
        description_.readers.back().name = std::string(name);
        seen_.push_back(0);
        return true;
    }

    bool card(std::string_view rest, ReaderSetup& reader) {
        std::string_view word = next_word(&rest);
        if (word == "present" || word == "absent") {
            if (!rest.empty()) return fail("'card " + std::string(word) + "' takes nothing more");
            reader.presence = word == "present" ? CardPresence::Present : CardPresence::Absent;
            return true;
        }
        if (word == "after") {
            uint64_t ms = 0;
            if (!parse_number(next_word(&rest), std::numeric_limits<uint32_t>::max(), &ms)) {
                return fail("'card after' needs a number of milliseconds");
            }
            std::string_view mode = next_word(&rest);
            if (!rest.empty() || (!mode.empty() && mode != "empty")) {
                return fail("'card after MS' may only be followed by 'empty'");
            }
            reader.presence = CardPresence::Later;
            reader.appear_after_ms = static_cast<uint32_t>(ms);
            reader.empty_until_appear = mode == "empty";
            return true;
        }
        return fail("card must be present, absent or after MS");
    }

    // Plain hex bytes, blanks allowed between them; with allow_repeat `XX{N}` gives N bytes XX.
    bool hex_bytes(std::string_view text, bool allow_repeat, size_t max_size, Bytes* out) {
        out->clear();
        size_t i = 0;
        while (i < text.size()) {
            if (is_blank(text[i])) {
                ++i;
                continue;
            }
            if (text[i] == '{' && allow_repeat) {
                size_t close = text.find('}', i);
                uint64_t count = 0;
                if (out->empty() || close == std::string_view::npos ||
                    !parse_number(text.substr(i + 1, close - i - 1), max_size, &count) || count == 0) {
                    return fail("a repeat is XX{N} with N from 1 to " + std::to_string(max_size));
                }
                uint8_t byte = out->back();
                if (out->size() - 1 + count > max_size) return too_long(max_size);
                out->insert(out->end(), count - 1, byte);
                i = close + 1;
                continue;
            }
            int high = nibble(text[i]);
            int low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
            if (high < 0 || low < 0) {
                return fail("bad hex near '" + std::string(text.substr(i, 8)) + "'");
            }
            if (out->size() == max_size) return too_long(max_size);
            out->push_back(static_cast<uint8_t>(high << 4 | low));
            i += 2;
        }
        return true;
    }

    bool too_long(size_t max_size) { return fail("more than " + std::to_string(max_size) + " bytes"); }

    bool atr(std::string_view rest, ReaderSetup& reader) { return hex_bytes(rest, false, kMaxAtrSize, &reader.atr); }

    bool protocols(std::string_view rest, ReaderSetup& reader) {
        reader.offers_t0 = reader.offers_t1 = false;
        if (rest.empty()) return fail("'protocols' needs T0, T1 or both");
        while (!rest.empty()) {
            std::string_view word = next_word(&rest);
            if (word == "T0")
                reader.offers_t0 = true;
            else if (word == "T1")
                reader.offers_t1 = true;
            else
                return fail("unknown protocol '" + std::string(word) + "' (T0 or T1)");
        }
        return true;
    }

    bool pin(std::string_view rest, ReaderSetup& reader) {
        // The PIN's hex may have blanks in it, so it runs up to the word "retries".
        size_t split = rest.rfind("retries");
        if (split == std::string_view::npos) split = rest.size();
        Bytes value;
        if (!hex_bytes(rest.substr(0, split), false, kMaxPinSize, &value)) return false;
        rest = rest.substr(split);
        uint64_t retries = 0;
        if (value.empty() || next_word(&rest) != "retries" ||
            !parse_number(next_word(&rest), kMaxPinRetries, &retries) || retries == 0 || !rest.empty()) {
            return fail("a PIN is 'pin HEX retries N' with N from 1 to 15");
        }
        reader.pin = std::move(value);
        reader.pin_retries = static_cast<unsigned>(retries);
        return true;
    }

    bool challenge(std::string_view rest, ReaderSetup& reader) {
        if (rest == "random") return true;
        Bytes value;
        if (!hex_bytes(rest, false, kMaxChallengeSize, &value)) return false;
        if (value.empty()) return fail("'challenge' needs 'random' or hex bytes");
        reader.fixed_challenge = std::move(value);
        return true;
    }

    bool secure_messaging(std::string_view rest, ReaderSetup& reader) {
        SecureMessagingKeys keys;
        if (!hex_bytes(next_word(&rest), false, 24, &keys.enc)) return false;
        std::string_view mac = next_word(&rest);
        if (!mac.empty() && !hex_bytes(mac, false, 24, &keys.mac)) return false;
        if (mac.empty()) keys.mac = keys.enc;
        if (keys.enc.size() != 24 || keys.mac.size() != 24 || !rest.empty()) {
            return fail("secure messaging is 'sm ENC-KEY [MAC-KEY]' with 24-byte keys");
        }
        reader.secure_messaging = std::move(keys);
        return true;
    }

    bool plain_row(std::string_view rest, ReaderSetup& reader) { return row(rest, false, reader); }
    bool locked_row(std::string_view rest, ReaderSetup& reader) { return row(rest, true, reader); }

    bool row(std::string_view rest, bool needs_pin, ReaderSetup& reader) {
        size_t arrow = rest.find("=>");
        if (arrow == std::string_view::npos) return fail("a row is 'PATTERN => RESPONSE'");
        std::string_view pattern_text = trim(rest.substr(0, arrow));
        std::vector<Pattern::Item> items;
        size_t i = 0;
        while (i < pattern_text.size()) {
            char c = pattern_text[i];
            if (is_blank(c)) {
                ++i;
            } else if (c == '*') {
                items.push_back({true, 0, 0});
                ++i;
            } else {
                char d = i + 1 < pattern_text.size() ? pattern_text[i + 1] : ' ';
                int high = c == '?' ? 0 : nibble(c);
                int low = d == '?' ? 0 : nibble(d);
                if (high < 0 || low < 0) {
                    return fail("bad pattern near '" + std::string(pattern_text.substr(i, 8)) + "'");
                }
                uint8_t mask = static_cast<uint8_t>((c == '?' ? 0 : 0xF0) | (d == '?' ? 0 : 0x0F));
                items.push_back({false, static_cast<uint8_t>(high << 4 | low), mask});
                i += 2;
            }
        }
        if (items.empty()) return fail("empty command pattern");
        Bytes response;
        if (!hex_bytes(rest.substr(arrow + 2), true, kMaxResponseSize, &response)) return false;
        if (response.size() < 2) return fail("a response needs at least its two status bytes");
        reader.rows.push_back({Pattern(std::move(items)), std::move(response), needs_pin});
        return true;
    }

    const std::string& file_;
    std::string* error_;
    int line_ = 0;
    bool handshake_seen_ = false;
    Description description_;
    std::vector<uint32_t> seen_;  // per reader, a bit per statement of kReaderStatements
};

const Parser::ReaderStatement Parser::kReaderStatements[kReaderStatementCount] = {
    {"card", &Parser::card, false},           {"atr", &Parser::atr, false},
    {"protocols", &Parser::protocols, false}, {"pin", &Parser::pin, false},
    {"challenge", &Parser::challenge, false}, {"sm", &Parser::secure_messaging, false},
    {"apdu", &Parser::plain_row, true},       {"locked", &Parser::locked_row, true},
};

}  // namespace

std::optional<Description> parse_description(std::string_view text, const std::string& file_name, std::string* error) {
    return Parser(file_name, error).run(text);
}

}  // namespace kvx::simreader
