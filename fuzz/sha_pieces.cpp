// Hashes arbitrary data with each algorithm, cut into pieces chosen by the data itself, on
// the accelerated and the portable path, and compares both with OpenSSL. The first byte
// picks the algorithm and the next ones the piece sizes.
#include "crypto/sha.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

using namespace kvx;

namespace {

void digest(int which, const uint8_t* data, size_t size, const uint8_t* cuts, size_t cut_count, uint8_t out[64]) {
    USHAContext context;
    if (USHAReset(&context, which) != USHA_SUCCESS) abort();
    size_t at = 0;
    for (size_t i = 0; i < cut_count && at < size; ++i) {
        size_t piece = cuts[i] * 3u % 257u;
        if (piece > size - at) piece = size - at;
        if (USHAInput(&context, data + at, piece) != USHA_SUCCESS) abort();
        at += piece;
    }
    if (USHAInput(&context, data + at, size - at) != USHA_SUCCESS) abort();
    if (USHAResult(&context, out) != USHA_SUCCESS) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int which = data[0] % 5;
    const size_t cut_count = size > 1 ? data[1] % 16 : 0;
    const size_t header = size > 1 ? 2 : 1;
    // The cut sizes are read from the message's own first bytes.
    const uint8_t* message = data + header;
    const size_t length = size - header;
    const uint8_t* cuts = message;
    const size_t usable_cuts = cut_count < length ? cut_count : length;

    uint8_t fast[64], portable[64];
    sha_set_acceleration(true);
    digest(which, message, length, cuts, usable_cuts, fast);
    sha_set_acceleration(false);
    digest(which, message, length, cuts, usable_cuts, portable);
    sha_set_acceleration(true);

    const EVP_MD* mds[] = {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned expected_size = 0;
    if (EVP_Digest(message, length, expected, &expected_size, mds[which], nullptr) != 1) abort();
    if (expected_size != static_cast<unsigned>(USHAHashSize(which))) abort();
    if (std::memcmp(fast, expected, expected_size) != 0 || std::memcmp(portable, expected, expected_size) != 0) abort();
    return 0;
}
