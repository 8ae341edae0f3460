// The plain-text description of simulated readers and their cards (format in
// docs/simreader.md). Parsing is pure: text in, a description or one error out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::simreader {

using Bytes = std::vector<uint8_t>;

// A command pattern: bytes compared under a nibble mask, and runs of any length.
class Pattern {
public:
    struct Item {
        bool any_run;  // `*`: zero or more bytes
        uint8_t value;
        uint8_t mask;  // 0xF0 for `3?`, 0x00 for `??`
    };
    explicit Pattern(std::vector<Item> items) : items_(std::move(items)) {}
    bool matches(const uint8_t* data, size_t size) const;

private:
    std::vector<Item> items_;
};

struct ResponseRow {
    Pattern pattern;
    Bytes response;
    bool needs_pin;  // `locked`: 6982 until the PIN is verified
};

// The entry points a fault can be attached to, in the order of the exports.
enum class EntryPoint {
    EstablishContext,
    ReleaseContext,
    IsValidContext,
    ListReaders,
    ListReaderGroups,
    Connect,
    Reconnect,
    Disconnect,
    BeginTransaction,
    EndTransaction,
    Status,
    GetStatusChange,
    Control,
    Transmit,
    Cancel,
    GetAttrib,
    SetAttrib,
};
inline constexpr size_t kEntryPointCount = static_cast<size_t>(EntryPoint::SetAttrib) + 1;

enum class FaultKind { Reset, Unpowered, NoCard, Removed, Protocol, Io, Oversize };

struct Fault {
    EntryPoint entry;
    uint64_t first_call;  // 1-based, inclusive
    uint64_t last_call;   // inclusive; UINT64_MAX for `N-`
    FaultKind kind;
};

// The keys of a card that answers secure messaging (24-byte 3DES keys, K1 || K2 || K3).
struct SecureMessagingKeys {
    Bytes enc;
    Bytes mac;
};

enum class CardPresence { Present, Absent, Later };
// What the loader's handshake call gets back: the answer, or one of three ways to be refused.
enum class HandshakeMode { Answer, Unchanged, Wrong, Fail };

struct ReaderSetup {
    std::string name;
    CardPresence presence = CardPresence::Present;
    uint32_t appear_after_ms = 0;     // CardPresence::Later
    bool empty_until_appear = false;  // else "powering": present with no ATR yet
    Bytes atr;
    bool offers_t0 = true;
    bool offers_t1 = true;
    std::optional<Bytes> pin;
    unsigned pin_retries = 0;
    std::optional<Bytes> fixed_challenge;  // none: random bytes
    std::optional<SecureMessagingKeys> secure_messaging;
    std::vector<ResponseRow> rows;
};

struct Description {
    HandshakeMode handshake = HandshakeMode::Answer;
    std::vector<Fault> faults;
    std::vector<ReaderSetup> readers;
};

inline constexpr size_t kMaxAtrSize = 33;
inline constexpr size_t kMaxResponseSize = 65538;
inline constexpr unsigned kMaxPinRetries = 15;  // what 63Cx can report

// On failure returns nothing and sets *error to "FILE:LINE: what is wrong".
std::optional<Description> parse_description(std::string_view text, const std::string& file_name, std::string* error);

// The built-in description, used when no file is named (simreader/default.card).
std::string_view default_description_text();

}  // namespace kvx::simreader
