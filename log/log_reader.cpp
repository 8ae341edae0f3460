#include "log/log_reader.h"

#include <cstring>

#include "build_settings.h"
#include "crypto/built_in_keys.h"
#include "crypto/secret.h"

namespace kvx {

namespace {

constexpr char first_text[] = "Log file initialized...";
constexpr size_t first_text_size = sizeof first_text - 1;

bool starts_like_a_log(const std::string& text, size_t compared) {
    return text.size() >= compared && memcmp(text.data(), first_text, compared) == 0;
}

}  // namespace

LogHeaderCheck check_log_header(const uint8_t* bytes, size_t size) {
    if (size < log_header_size) return LogHeaderCheck::TooShort;
    if (memcmp(bytes, "Salted__", 8) != 0) return LogHeaderCheck::NotALog;
    if (memcmp(bytes + 8, kvx::settings::log_salt, 8) != 0) return LogHeaderCheck::OtherSettings;
    return LogHeaderCheck::Valid;
}

LogBodyReader::LogBodyReader() {
    JoinedKey key(kvx::settings::log_key);
    TripleDes_setup(&schedule_, key.data(), key.data() + 8, key.data() + 16);
    memcpy(feedback_, kvx::settings::log_iv, 8);
}

LogBodyReader::~LogBodyReader() {
    wipe(&schedule_, sizeof schedule_);
    wipe(keystream_, sizeof keystream_);
}

void LogBodyReader::feed(const uint8_t* bytes, size_t size, std::string* out) {
    consumed_ += size;
    switch (start_) {
    case Start::Unreadable:
        return;
    case Start::ClearText:
        out->append(reinterpret_cast<const char*>(bytes), size);
        return;
    case Start::Enciphered:
        decipher(bytes, size, out);
        return;
    case Start::Undecided:
        held_.append(reinterpret_cast<const char*>(bytes), size);
        if (held_.size() >= first_text_size) decide(out, first_text_size);
        return;
    }
}

void LogBodyReader::finish(std::string* out) {
    if (start_ == Start::Undecided && !held_.empty()) decide(out, held_.size());
}

void LogBodyReader::decide(std::string* out, size_t compared) {
    std::string held;
    held.swap(held_);
    if (starts_like_a_log(held, compared)) {
        start_ = Start::ClearText;
        *out += held;
        return;
    }
    std::string text;
    decipher(reinterpret_cast<const uint8_t*>(held.data()), held.size(), &text);
    if (starts_like_a_log(text, compared)) {
        start_ = Start::Enciphered;
        *out += text;
    } else {
        start_ = Start::Unreadable;
    }
}

// 3DES-CFB64: each keystream block is the encipherment of the previous ciphertext block.
void LogBodyReader::decipher(const uint8_t* bytes, size_t size, std::string* out) {
    size_t first = out->size();
    out->resize(first + size);
    char* text = &(*out)[first];
    for (size_t i = 0; i < size; ++i) {
        if (position_ == 0) TripleDes_encrypt_block(&schedule_, feedback_, keystream_);
        uint8_t c = bytes[i];
        text[i] = static_cast<char>(c ^ keystream_[position_]);
        feedback_[position_] = c;
        position_ = (position_ + 1) % 8;
    }
}

}  // namespace kvx
