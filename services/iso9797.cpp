#include "services/iso9797.h"

#include "crypto/triple_des.h"
#include "log/sm_log.h"

#include <cstdint>
#include <cstring>

namespace kvx::iso9797 {

namespace {

void xor_block(uint8_t* target, const uint8_t* source) {
    for (size_t i = 0; i < kDesBlock; ++i) target[i] ^= source[i];
}

// Position of the last 0x80, or the whole length when there is none.
size_t last_padding_indicator(ByteView data) {
    for (size_t i = data.size; i > 0; --i) {
        if (data.data[i - 1] == 0x80) return i - 1;
    }
    return data.size;
}

// Method 2 padding: data, 0x80, zeros up to the next whole block (a whole block when data
// already ends on one). Empty when the length cannot grow or memory is exhausted.
SecretBuffer pad_method2(ByteView data, size_t block) {
    const size_t padded = data.size - data.size % block + block;
    if (padded < data.size) return SecretBuffer();
    SecretBuffer buffer(padded);
    if (!buffer) return buffer;
    if (data.size) std::memcpy(buffer.data(), data.data, data.size);
    buffer.data()[data.size] = 0x80;
    return buffer;
}

// The whole-block CBC operations share their checks and copy.
SecretBuffer crypt_copy(const char* name, const Des3Key& key, ByteView data, CipherDirection direction) {
    if (data.size % kDesBlock != 0) {
        sm_log_printf("%s(): invalid parameters!\n", name);
        return SecretBuffer();
    }
    SecretBuffer buffer(data.size);
    if (!buffer) {
        sm_log_printf("%s(): out of memory!\n", name);
        return buffer;
    }
    if (data.size) std::memcpy(buffer.data(), data.data, data.size);
    TripleDes_cbc(buffer.size(), buffer.data(), key.bytes(), direction);
    return buffer;
}

}  // namespace

SecretBuffer mac_pad(ByteView data) {
    if (data.size == 0) {
        sm_log_printf("ISO9797_mac_pad(): invalid arguments!\n");
        return SecretBuffer();
    }
    const size_t padded = data.size + (kDesBlock - data.size % kDesBlock) % kDesBlock;
    SecretBuffer buffer = padded < data.size ? SecretBuffer() : SecretBuffer(padded);
    if (!buffer) {
        sm_log_printf("ISO9797_mac_pad(): out of memory!\n");
        return buffer;
    }
    std::memcpy(buffer.data(), data.data, data.size);
    return buffer;
}

std::optional<size_t> unpadded_length(ByteView data) {
    if (data.size == 0 || data.size % kDesBlock != 0) {
        sm_log_printf("ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n");
        return std::nullopt;
    }
    const size_t position = last_padding_indicator(data);
    if (position == data.size) {
        sm_log_printf("ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!!!\n");
    }
    return position;
}

std::optional<Mac> retail_mac(const Des3Key& key, ByteView data) {
    if (data.size == 0) {
        sm_log_printf("MAC3_ISO9797_mac_padded(): invalid arguments!\n");
        return std::nullopt;
    }
    // A length whose padding does not fit in memory fails as its padded copy would.
    if (data.size > SIZE_MAX - (kDesBlock - 1)) {
        sm_log_printf("ISO9797_mac_pad(): out of memory!\n");
        sm_log_printf("MAC3_ISO9797_mac_padded(): out of memory!\n");
        return std::nullopt;
    }
    // Each stage is single DES under one of the keys (3DES under Kn || Kn || Kn, a third
    // of the work). The padding zeros only the last block, so only that block is copied.
    struct {
        DesContext k1, k2, k3;
        uint8_t chain[kDesBlock];
        uint8_t last[kDesBlock];
    } work{};
    const uint8_t* bytes = key.bytes();
    Des_setup(&work.k1, bytes);
    Des_setup(&work.k2, bytes + 8);
    Des_setup(&work.k3, bytes + 16);
    const size_t whole = (data.size - 1) / kDesBlock * kDesBlock;
    for (size_t i = 0; i < whole; i += kDesBlock) {
        xor_block(work.chain, data.data + i);
        Des_encrypt_block(&work.k1, work.chain, work.chain);
    }
    std::memcpy(work.last, data.data + whole, data.size - whole);
    xor_block(work.chain, work.last);
    Des_encrypt_block(&work.k1, work.chain, work.chain);
    Des_decrypt_block(&work.k2, work.chain, work.chain);
    Mac mac;
    Des_encrypt_block(&work.k3, work.chain, mac.data());
    wipe(&work, sizeof work);
    return mac;
}

SecretBuffer encrypt_padded(const Des3Key& key, ByteView data) {
    SecretBuffer buffer = pad_method2(data, kDesBlock);
    if (!buffer) {
        sm_log_printf("ISO9797_enc_pad(): out of memory!\n");
        sm_log_printf("ISO9797_enc_padded_TripleDes(): out of memory!\n");
        return buffer;
    }
    TripleDes_cbc(buffer.size(), buffer.data(), key.bytes(), CipherDirection::Encrypt);
    return buffer;
}

SecretBuffer encrypt(const Des3Key& key, ByteView data) {
    return crypt_copy("ISO9797_enc_TripleDes", key, data, CipherDirection::Encrypt);
}

SecretBuffer decrypt(const Des3Key& key, ByteView data) {
    return crypt_copy("ISO9797_dec_TripleDes", key, data, CipherDirection::Decrypt);
}

SecretBuffer decrypt_padded(const Des3Key& key, ByteView data) {
    if (data.size == 0 || data.size % kDesBlock != 0) {
        unpadded_length(data);  // writes the length line
        sm_log_printf("ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n");
        return SecretBuffer();
    }
    SecretBuffer buffer(data.size);
    if (!buffer) {
        sm_log_printf("ISO9797_dec_padded_TripleDes(): out of memory!\n");
        return buffer;
    }
    std::memcpy(buffer.data(), data.data, data.size);
    TripleDes_cbc(buffer.size(), buffer.data(), key.bytes(), CipherDirection::Decrypt);
    buffer.set_size(*unpadded_length(ByteView(buffer.data(), buffer.size())));
    return buffer;
}

SecretBuffer aes_pad(ByteView data) { return pad_method2(data, kAesBlock); }

std::optional<size_t> aes_unpadded_length(ByteView data) {
    if (data.size == 0 || data.size % kAesBlock != 0) return std::nullopt;
    return last_padding_indicator(data);
}

}  // namespace kvx::iso9797
