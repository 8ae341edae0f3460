// kvx-log's reader over any file: the header check never fails hard, a body fed in pieces
// reads exactly as the body fed whole, and an enciphered body reads as OpenSSL deciphers it.
// The first input byte picks where the pieces are cut; the rest is the file.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "build_settings.h"
#include "crypto/built_in_keys.h"
#include "log/log_reader.h"

using namespace kvx;

namespace {

std::string read_whole(const uint8_t* body, size_t size, LogBodyReader::Start* start) {
    LogBodyReader reader;
    std::string text;
    reader.feed(body, size, &text);
    reader.finish(&text);
    *start = reader.start();
    return text;
}

// Goes through the same feed and finish as read_whole, so that only the cuts differ between the
// two results.
std::string read_in_pieces(const uint8_t* body, size_t size, unsigned step, LogBodyReader::Start* start) {
    LogBodyReader reader;
    std::string text;
    size_t at = 0;
    for (unsigned piece = 0; at < size; ++piece) {
        // Sizes run from 1 to 29: step 10 gives 11, 21, 2, and step 0 gives single bytes. The
        // leading 1 keeps the loop moving, and the minimum stops the last piece at the end of the
        // body.
        size_t count = std::min<size_t>(size - at, 1 + (step * (piece + 1)) % 29);
        reader.feed(body + at, count, &text);
        at += count;
    }
    reader.finish(&text);
    *start = reader.start();
    return text;
}

std::string openssl_decipher(const uint8_t* body, size_t size) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // CFB gives as many bytes as it takes, so the 16 spare bytes are only slack, cut off by the
    // resize below; they also keep out[0] a real byte to point at when the body is empty.
    std::string out(size + 16, '\0');
    int length = 0, last = 0;
    if (context == nullptr ||
        EVP_DecryptInit_ex(context, EVP_des_ede3_cfb64(), nullptr, JoinedKey(kvx::settings::log_key).data(),
                           kvx::settings::log_iv) != 1 ||
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &length, body, static_cast<int>(size)) !=
            1 ||
        EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(&out[0]) + length, &last) != 1)
        std::abort();
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + last));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned step = data[0];
    const uint8_t* file = data + 1;
    const size_t file_size = size - 1;
    // Called before the size test so that files shorter than a header reach it too; its result is
    // not needed here.
    check_log_header(file, file_size);
    // Without this return the subtraction for body_size would wrap around.
    if (file_size < log_header_size) return 0;
    const uint8_t* body = file + log_header_size;
    const size_t body_size = file_size - log_header_size;

    LogBodyReader::Start whole_start, pieces_start;
    const std::string whole = read_whole(body, body_size, &whole_start);
    const std::string pieces = read_in_pieces(body, body_size, step, &pieces_start);
    if (whole != pieces || whole_start != pieces_start) std::abort();
    // The two readings agree by now, so checking the whole one covers both.
    switch (whole_start) {
    case LogBodyReader::Start::Enciphered:
        if (whole != openssl_decipher(body, body_size)) std::abort();
        break;
    case LogBodyReader::Start::ClearText:
        if (whole != std::string(reinterpret_cast<const char*>(body), body_size)) std::abort();
        break;
    case LogBodyReader::Start::Unreadable:
    case LogBodyReader::Start::Undecided:
        // A body the reader could not place must yield no text at all, even after finish.
        if (!whole.empty()) std::abort();
        break;
    }
    return 0;
}
