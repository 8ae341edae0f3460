// Alternative PC/SC libraries for the loader's handshake tests, one per behaviour
// (ALTSCARD_MODE): "accept" answers with the MAC under the build's key, computed here with
// OpenSSL (for a single block the retail MAC is one 3DES-EDE block encryption); "unchanged"
// leaves the buffer as it came; "wrong" answers a MAC with one bit flipped; "fail" returns an
// error; "none" exports no SCardEstablishContext at all. Only the establish call exists, so
// an accepted library leaves every other slot of the table empty.
// Each call appends the challenge in hex to the file named by KVX_ALTSCARD_CHALLENGES.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <winscard.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"

namespace {

[[maybe_unused]] bool triple_des_block(const uint8_t in[8], uint8_t out[8]) {
    const kvx::settings::KeyShares& shares = kvx::settings::pcsc_handshake_key;
    uint8_t key[24];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = shares.share_a[i] ^ shares.share_b[i];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_EncryptUpdate(ctx, out, &n, in, 8) && n == 8;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

[[maybe_unused]] void record(const uint8_t challenge[8]) {
    const char* path = getenv("KVX_ALTSCARD_CHALLENGES");
    if (path == nullptr) return;
    FILE* f = fopen(path, "a");
    if (f == nullptr) return;
    for (int i = 0; i < 8; ++i) fprintf(f, "%02x", challenge[i]);
    fprintf(f, "\n");
    fclose(f);
}

}  // namespace

#if !defined(ALTSCARD_NONE)
extern "C" __attribute__((visibility("default"))) LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1,
                                                                             LPCVOID reserved2,
                                                                             LPSCARDCONTEXT context) {
    if (reinterpret_cast<uintptr_t>(reserved1) != 0x80000001) {
        *context = 0x52;  // an ordinary establish call, once the library is accepted
        return SCARD_S_SUCCESS;
    }
    if (scope != SCARD_SCOPE_SYSTEM || reserved2 == nullptr) return SCARD_E_INVALID_PARAMETER;
    auto* buffer = static_cast<uint8_t*>(const_cast<void*>(reserved2));
    record(buffer);
    *context = 0x51;
#if defined(ALTSCARD_FAIL)
    return SCARD_E_NO_SERVICE;
#elif defined(ALTSCARD_UNCHANGED)
    return SCARD_S_SUCCESS;
#else
    uint8_t answer[8];
    if (!triple_des_block(buffer, answer)) return SCARD_F_INTERNAL_ERROR;
#if defined(ALTSCARD_WRONG)
    answer[7] ^= 1;
#endif
    memcpy(buffer, answer, 8);
    return SCARD_S_SUCCESS;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
#endif
