#include "crypto/pbkdf2.h"

#include "crypto/hmac.h"

#include "crypto/secret.h"

#include <cstring>

namespace kvx {

namespace {

// Everything derived from the password, wiped when the derivation ends.
struct Derivation {
    HmacSha1Key key;
    USHAContext salted;  // inner hash after the key block and the salt
    USHAContext context;
    uint8_t u[HMAC_SHA1_BLOCK];
    uint8_t t[HMAC_SHA1_SIZE];
};

}  // namespace

int pkcs5_pbkdf2(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length, uint8_t* key,
                 size_t key_length, uint64_t iterations) {
    if (iterations == 0 || key_length == 0 || salt_length == 0) return -1;
    if (salt_length > PBKDF2_MAX_SALT || key_length > PBKDF2_MAX_KEY) return -1;
    if (!salt || !key || (!password && password_length)) return -1;

    Derivation s;
    hmac_sha1_key(&s.key, password, password_length);
    // Every block starts with HMAC(password, salt || i): the salt is hashed once per call.
    hmac_sha1_begin(s.key, &s.salted);
    USHAInput(&s.salted, salt, salt_length);
    hmac_sha1_pad_20(s.u);

    uint32_t index = 1;
    for (size_t done = 0; done < key_length; ++index) {
        const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                                    static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        s.context = s.salted;
        USHAInput(&s.context, counter, sizeof counter);
        hmac_sha1_end(s.key, &s.context, s.u);
        std::memcpy(s.t, s.u, HMAC_SHA1_SIZE);
        for (uint64_t n = 1; n < iterations; ++n) {
            hmac_sha1_20(s.key, s.u);
            for (size_t i = 0; i < HMAC_SHA1_SIZE; ++i) s.t[i] ^= s.u[i];
        }
        const size_t take = key_length - done < HMAC_SHA1_SIZE ? key_length - done : HMAC_SHA1_SIZE;
        std::memcpy(key + done, s.t, take);
        done += take;
    }
    wipe(&s, sizeof s);
    return 0;
}

}  // namespace kvx
