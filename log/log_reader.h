// Reading a log file back: the header check and the clear text of its record stream, for the
// support tool kvx-log. The text equals OpenSSL's 3DES-CFB64 decipherment of the body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/triple_des.h"

namespace kvx {

constexpr size_t log_header_size = 16;

enum class LogHeaderCheck {
    Valid,
    TooShort,      // fewer than 16 bytes: never written by kvx
    NotALog,       // no "Salted__" magic
    OtherSettings  // the magic, but another build's salt: its keys are unknown here
};
LogHeaderCheck check_log_header(const uint8_t* bytes, size_t size);

// Turns the body (the bytes after the header) into text, a piece at a time, as a log that
// grows is read. Whether the file is enciphered is decided from its first bytes: a clear-text
// process writes "Log file initialized..." unenciphered.
class LogBodyReader {
public:
    LogBodyReader();
    ~LogBodyReader();
    LogBodyReader(const LogBodyReader&) = delete;
    LogBodyReader& operator=(const LogBodyReader&) = delete;

    enum class Start {
        Undecided,  // too few bytes yet to tell
        Enciphered,
        ClearText,
        Unreadable  // neither form starts as a log does: damaged, or another build's keys
    };

    // Appends the text of the next body bytes to *out. Bytes are held back while the start is
    // undecided; after Unreadable nothing more is produced.
    void feed(const uint8_t* bytes, size_t size, std::string* out);
    // At the end of the file: decides a start that is still undecided from the bytes there are
    // (a file cut inside its first text), and produces their text.
    void finish(std::string* out);
    Start start() const { return start_; }
    // Body bytes taken so far.
    uint64_t consumed() const { return consumed_; }

private:
    void decide(std::string* out, size_t compared);
    void decipher(const uint8_t* bytes, size_t size, std::string* out);

    Start start_ = Start::Undecided;
    std::string held_;  // body bytes seen before the start was decided
    uint64_t consumed_ = 0;
    TripleDesContext schedule_{};
    uint8_t keystream_[8] = {};
    uint8_t feedback_[8] = {};
    unsigned position_ = 0;
};

}  // namespace kvx
