// OpenSSL's DES, the peer of the triple-DES and ISO 9797 tests: the three key schedules of a
// 24-byte key K1 || K2 || K3, parity bits left as they are.
#pragma once
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstdint>
#include <cstring>

struct OpenSslDes3 {
    DES_key_schedule ks[3];
    explicit OpenSslDes3(const uint8_t* key) {
        for (int i = 0; i < 3; ++i) {
            DES_cblock part;
            std::memcpy(part, key + 8 * i, 8);
            DES_set_key_unchecked(&part, &ks[i]);
        }
    }
};
