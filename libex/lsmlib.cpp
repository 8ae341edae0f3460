// The sm script library: 3DES with ISO/IEC 9797-1 padding and MAC, and AES blocks and CBC.
// Every failed check raises a script error with the library's own message.
#include "crypto/iso9797.h"
#include "libex/binding.h"
#include "libex/libraries.h"

// The one-call AES interface is deprecated in OpenSSL 3 but is the interface these
// functions are defined on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using binding::check_bytes;
using binding::raise;

const uint8_t* bytes_of(std::string_view view) { return reinterpret_cast<const uint8_t*>(view.data()); }

// A malloc'd result buffer, wiped when it may hold plaintext.
struct MallocBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    bool secret = false;
    MallocBuffer() = default;
    MallocBuffer(uint8_t* d, size_t s, bool is_secret) : data(d), size(s), secret(is_secret) {}
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    ~MallocBuffer() {
        if (data && secret) sodium_memzero(data, size);
        std::free(data);
    }
};

// The expanded AES key is wiped however the function leaves.
struct AesKey {
    AES_KEY key;
    ~AesKey() { OPENSSL_cleanse(&key, sizeof key); }
};

std::string_view check_des3_key(lua_State* L) {
    std::string_view key = check_bytes(L, 1);
    if (key.size() != 24) raise(L, "des3 key MUST be 24 bytes!");
    return key;
}

std::string_view check_aes_key(lua_State* L) {
    std::string_view key = check_bytes(L, 1);
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) raise(L, "AES key MUST be 16, 24 or 32 bytes!");
    return key;
}

// The IV argument at index 3: none or nil means sixteen zero bytes.
void check_aes_iv(lua_State* L, uint8_t iv[16]) {
    bool present = false;
    std::string_view given = binding::opt_bytes(L, 3, &present);
    std::memset(iv, 0, 16);
    if (!present) return;
    if (given.size() != 16) raise(L, "AES IV MUST be 16 bytes!");
    std::memcpy(iv, given.data(), 16);
}

int sm_des3_mac(lua_State* L) {
    std::string_view key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    uint8_t mac[8];
    if (!MAC3_ISO9797_mac_padded(bytes_of(key), bytes_of(data), data.size(), mac)) raise(L, "unable to MAC!");
    binding::push_bytes(L, mac, sizeof mac);
    return 1;
}

int sm_des3_enc(lua_State* L) {
    std::string_view key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    bool nopad = binding::opt_flag(L, 3);
    if (nopad && data.size() % 8 != 0) raise(L, "Plain text must be multiple of 8 if no padding is being applied!");
    size_t length = data.size();
    MallocBuffer out(nopad ? ISO9797_enc_TripleDes(bytes_of(key), bytes_of(data), &length)
                           : ISO9797_enc_padded_TripleDes(bytes_of(key), bytes_of(data), &length),
                     length, false);
    if (!out.data) raise(L, "unable to encrypt!");
    binding::push_bytes(L, out.data, length);
    return 1;
}

int sm_des3_dec(lua_State* L) {
    std::string_view key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    bool nounpad = binding::opt_flag(L, 3);
    if (data.size() % 8 != 0) raise(L, "cipher text len must be multiple of 8");
    size_t length = data.size();
    MallocBuffer out(nounpad ? ISO9797_dec_TripleDes(bytes_of(key), bytes_of(data), &length)
                             : ISO9797_dec_padded_TripleDes(bytes_of(key), bytes_of(data), &length),
                     data.size(), true);
    if (!out.data) raise(L, "unable to decrypt!");
    binding::push_bytes(L, out.data, length);
    return 1;
}

int aes_block(lua_State* L, bool encrypt) {
    std::string_view key = check_aes_key(L);
    std::string_view block = check_bytes(L, 2);
    if (block.size() != 16) {
        raise(L, encrypt ? "AES Plain Text block MUST be 16 bytes!" : "AES Cipher Text block MUST be 16 bytes!");
    }
    AesKey schedule;
    uint8_t out[16];
    int bits = static_cast<int>(8 * key.size());
    if (encrypt) {
        AES_set_encrypt_key(bytes_of(key), bits, &schedule.key);
        AES_encrypt(bytes_of(block), out, &schedule.key);
    } else {
        AES_set_decrypt_key(bytes_of(key), bits, &schedule.key);
        AES_decrypt(bytes_of(block), out, &schedule.key);
    }
    binding::push_bytes(L, out, sizeof out);
    OPENSSL_cleanse(out, sizeof out);
    return 1;
}

int sm_aes_enc_block(lua_State* L) { return aes_block(L, true); }
int sm_aes_dec_block(lua_State* L) { return aes_block(L, false); }

int sm_aes_enc_cbc(lua_State* L) {
    std::string_view key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    uint8_t iv[16];
    check_aes_iv(L, iv);
    bool nopad = binding::opt_flag(L, 4);
    // CBC has no partial last block: cutting the final ciphertext block would lose data.
    if (nopad && data.size() % 16 != 0) raise(L, "Plain text must be multiple of 16 if no padding is being applied!");
    MallocBuffer padded;
    const uint8_t* input = bytes_of(data);
    size_t length = data.size();
    if (!nopad) {
        padded.data = sm_aes_pad(bytes_of(data), data.size(), &length);
        padded.size = length;
        padded.secret = true;
        if (!padded.data) raise(L, "sm_aes_enc_cbc: memory error");
        input = padded.data;
    }
    MallocBuffer out(static_cast<uint8_t*>(std::malloc(length ? length : 1)), length, false);
    if (!out.data) raise(L, "sm_aes_enc_cbc: memory error");
    AesKey schedule;
    AES_set_encrypt_key(bytes_of(key), static_cast<int>(8 * key.size()), &schedule.key);
    AES_cbc_encrypt(input, out.data, length, &schedule.key, iv, AES_ENCRYPT);
    binding::push_bytes(L, out.data, length);
    return 1;
}

int sm_aes_dec_cbc(lua_State* L) {
    std::string_view key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    if (data.size() % 16 != 0) raise(L, "AES Cipher Text block MUST multiple of 16 bytes!");
    uint8_t iv[16];
    check_aes_iv(L, iv);
    bool nounpad = binding::opt_flag(L, 4);
    MallocBuffer out(static_cast<uint8_t*>(std::malloc(data.size() ? data.size() : 1)), data.size(), true);
    if (!out.data) raise(L, "sm_aes_dec_cbc: memory error");
    AesKey schedule;
    AES_set_decrypt_key(bytes_of(key), static_cast<int>(8 * key.size()), &schedule.key);
    AES_cbc_encrypt(bytes_of(data), out.data, data.size(), &schedule.key, iv, AES_DECRYPT);
    size_t length = data.size();
    if (!nounpad) {
        long actual = sm_aes_actual_len(out.data, data.size());
        if (actual < 0) raise(L, "AES decrypt error (padding)!");
        length = static_cast<size_t>(actual);
    }
    binding::push_bytes(L, out.data, length);
    return 1;
}

using binding::guarded;

const luaL_Reg sm_functions[] = {
    {"des3_mac", guarded<sm_des3_mac>},
    {"des3_enc", guarded<sm_des3_enc>},
    {"des3_dec", guarded<sm_des3_dec>},
    // secure messaging: sm_encode, sm_decode
    // random: gen_random
    // secure messaging keys: sm_ask_keys
    {"aes_enc_block", guarded<sm_aes_enc_block>},
    {"aes_dec_block", guarded<sm_aes_dec_block>},
    {"aes_enc_cbc", guarded<sm_aes_enc_cbc>},
    {"aes_dec_cbc", guarded<sm_aes_dec_cbc>},
    // curve, signature and box: crypto_scalarmult_curve25519 ... randombytes
    {nullptr, nullptr},
};

}  // namespace

int luaopen_sm(lua_State* L) {
    // libsodium serves the curve and box functions; a failure shows there, not here.
    int ignored = sodium_init();
    (void)ignored;
    luaL_register(L, "sm", sm_functions);
    return 1;
}
