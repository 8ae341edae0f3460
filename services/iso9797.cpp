#include "services/iso9797.h"

#include "crypto/triple_des.h"
#include "log/sm_log.h"

#include "crypto/secret.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvx {

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kAesBlock = 16;

// malloc(0) may return null, which callers would take for a failure: empty results still
// get a real buffer.
uint8_t* allocate(size_t size) { return static_cast<uint8_t*>(std::malloc(size ? size : 1)); }

void xor_block(uint8_t* target, const uint8_t* source) {
    for (size_t i = 0; i < kBlock; ++i) target[i] ^= source[i];
}

// Position of the last 0x80, or length when there is none.
size_t last_padding_indicator(const uint8_t* data, size_t length) {
    for (size_t i = length; i > 0; --i) {
        if (data[i - 1] == 0x80) return i - 1;
    }
    return length;
}

// The whole-block CBC operations share their checks and copy.
uint8_t* crypt_copy(const char* name, const uint8_t* key, const uint8_t* data, const size_t* length,
                    CipherDirection direction) {
    if (!key || !data || !length || *length % kBlock != 0) {
        sm_log_printf("%s(): invalid parameters!\n", name);
        return nullptr;
    }
    uint8_t* buffer = allocate(*length);
    if (!buffer) {
        sm_log_printf("%s(): out of memory!\n", name);
        return nullptr;
    }
    std::memcpy(buffer, data, *length);
    TripleDes_cbc(*length, buffer, key, direction);
    return buffer;
}

}  // namespace

uint8_t* ISO9797_mac_pad(size_t* length, const uint8_t* data) {
    if (!length || *length == 0 || !data) {
        sm_log_printf("ISO9797_mac_pad(): invalid arguments!\n");
        return nullptr;
    }
    size_t padded = *length + (kBlock - *length % kBlock) % kBlock;
    uint8_t* buffer = padded < *length ? nullptr : allocate(padded);
    if (!buffer) {
        sm_log_printf("ISO9797_mac_pad(): out of memory!\n");
        return nullptr;
    }
    std::memcpy(buffer, data, *length);
    std::memset(buffer + *length, 0, padded - *length);
    *length = padded;
    return buffer;
}

long ISO9797_enc_padded_ActualLen(const uint8_t* data, size_t length) {
    if (!data) {
        sm_log_printf("ISO9797_enc_padded_ActualLen(): invalid arguments!\n");
        return -1;
    }
    if (length == 0 || length % kBlock != 0) {
        sm_log_printf("ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n");
        return -1;
    }
    size_t position = last_padding_indicator(data, length);
    if (position == length) sm_log_printf("ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!!!\n");
    return static_cast<long>(position);
}

int MAC3_ISO9797_mac_padded(const uint8_t key[24], const uint8_t* data, size_t length, uint8_t mac[8]) {
    if (!key || !data || !mac || length == 0) {
        sm_log_printf("MAC3_ISO9797_mac_padded(): invalid arguments!\n");
        return 0;
    }
    // A length whose padding does not fit in memory fails as its padded copy would.
    if (length > SIZE_MAX - (kBlock - 1)) {
        sm_log_printf("ISO9797_mac_pad(): out of memory!\n");
        sm_log_printf("MAC3_ISO9797_mac_padded(): out of memory!\n");
        return 0;
    }
    // Each stage is single DES under one of the keys (3DES under Kn || Kn || Kn, a third
    // of the work). The padding zeros only the last block, so only that block is copied.
    struct {
        DesContext k1, k2, k3;
        uint8_t chain[kBlock];
        uint8_t last[kBlock];
    } work{};
    Des_setup(&work.k1, key);
    Des_setup(&work.k2, key + 8);
    Des_setup(&work.k3, key + 16);
    size_t whole = (length - 1) / kBlock * kBlock;
    for (size_t i = 0; i < whole; i += kBlock) {
        xor_block(work.chain, data + i);
        Des_encrypt_block(&work.k1, work.chain, work.chain);
    }
    std::memcpy(work.last, data + whole, length - whole);
    xor_block(work.chain, work.last);
    Des_encrypt_block(&work.k1, work.chain, work.chain);
    Des_decrypt_block(&work.k2, work.chain, work.chain);
    Des_encrypt_block(&work.k3, work.chain, mac);
    wipe(&work, sizeof work);
    return 1;
}

uint8_t* ISO9797_enc_padded_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length) {
    if (!key || !data || !length) {
        sm_log_printf("ISO9797_enc_pad(): invalid arguments!\n");
        sm_log_printf("ISO9797_enc_padded_TripleDes(): out of memory!\n");
        return nullptr;
    }
    size_t padded = *length - *length % kBlock + kBlock;
    uint8_t* buffer = padded < *length ? nullptr : allocate(padded);
    if (!buffer) {
        sm_log_printf("ISO9797_enc_pad(): out of memory!\n");
        sm_log_printf("ISO9797_enc_padded_TripleDes(): out of memory!\n");
        return nullptr;
    }
    std::memcpy(buffer, data, *length);
    buffer[*length] = 0x80;
    std::memset(buffer + *length + 1, 0, padded - *length - 1);
    *length = padded;
    TripleDes_cbc(padded, buffer, key, CipherDirection::Encrypt);
    return buffer;
}

uint8_t* ISO9797_enc_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length) {
    return crypt_copy("ISO9797_enc_TripleDes", key, data, length, CipherDirection::Encrypt);
}

uint8_t* ISO9797_dec_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length) {
    return crypt_copy("ISO9797_dec_TripleDes", key, data, length, CipherDirection::Decrypt);
}

uint8_t* ISO9797_dec_padded_TripleDes(const uint8_t key[24], const uint8_t* data, size_t* length) {
    if (!key || !data || !length) {
        sm_log_printf("ISO9797_dec_padded_TripleDes(): invalid parameters!\n");
        return nullptr;
    }
    if (*length == 0 || *length % kBlock != 0) {
        ISO9797_enc_padded_ActualLen(data, *length);  // writes the length line
        sm_log_printf("ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n");
        return nullptr;
    }
    uint8_t* buffer = allocate(*length);
    if (!buffer) {
        sm_log_printf("ISO9797_dec_padded_TripleDes(): out of memory!\n");
        return nullptr;
    }
    std::memcpy(buffer, data, *length);
    TripleDes_cbc(*length, buffer, key, CipherDirection::Decrypt);
    *length = static_cast<size_t>(ISO9797_enc_padded_ActualLen(buffer, *length));
    return buffer;
}

uint8_t* sm_aes_pad(const uint8_t* data, size_t length, size_t* padded_length) {
    size_t padded = length + kAesBlock - length % kAesBlock;
    uint8_t* buffer = padded < length || !data ? nullptr : allocate(padded);
    if (!buffer) return nullptr;
    std::memcpy(buffer, data, length);
    buffer[length] = 0x80;
    std::memset(buffer + length + 1, 0, padded - length - 1);
    *padded_length = padded;
    return buffer;
}

long sm_aes_actual_len(const uint8_t* data, size_t length) {
    if (!data || length == 0 || length % kAesBlock != 0) return -1;
    return static_cast<long>(last_padding_indicator(data, length));
}

}  // namespace kvx
