// 3DES-CBC over 1 MiB: kvx's TripleDes_cbc against OpenSSL's EVP des-ede3-cbc, encryption
// and decryption, best of several runs each.
#include "crypto/triple_des.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace kvx;

namespace {

constexpr size_t kSize = 1 << 20;
constexpr int kRuns = 15;

double best_seconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() < best) best = elapsed.count();
    }
    return best;
}

bool openssl_cbc(const uint8_t key[24], const uint8_t* in, uint8_t* out, size_t size, bool encrypt) {
    static const uint8_t iv[8] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0, final_written = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + written, &final_written) == 1 && size_t(written + final_written) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

int main() {
    uint8_t key[24];
    for (int i = 0; i < 24; ++i) key[i] = uint8_t(0x35 * i + 7);
    std::vector<uint8_t> plain(kSize), ours(kSize), theirs(kSize);
    for (size_t i = 0; i < kSize; ++i) plain[i] = uint8_t(i * 131 + (i >> 9));

    // Same answers first, so the timings compare equal work.
    ours = plain;
    TripleDes_cbc(kSize, ours.data(), key, CipherDirection::Encrypt);
    if (!openssl_cbc(key, plain.data(), theirs.data(), kSize, true) || ours != theirs) {
        std::fprintf(stderr, "encryption results differ\n");
        return 1;
    }
    const std::vector<uint8_t> cipher = theirs;
    ours = cipher;
    TripleDes_cbc(kSize, ours.data(), key, CipherDirection::Decrypt);
    if (!openssl_cbc(key, cipher.data(), theirs.data(), kSize, false) || ours != plain || theirs != plain) {
        std::fprintf(stderr, "decryption results differ\n");
        return 1;
    }

    struct Case {
        const char* name;
        const std::vector<uint8_t>* input;
        CipherDirection direction;
        bool encrypt;
    } cases[] = {
        {"encrypt", &plain, CipherDirection::Encrypt, true},
        {"decrypt", &cipher, CipherDirection::Decrypt, false},
    };
    std::printf("3DES-CBC, 1 MiB, best of %d runs\n", kRuns);
    for (const Case& c : cases) {
        double kvx = best_seconds([&] {
            std::memcpy(ours.data(), c.input->data(), kSize);
            TripleDes_cbc(kSize, ours.data(), key, c.direction);
        });
        double openssl = best_seconds([&] { openssl_cbc(key, c.input->data(), theirs.data(), kSize, c.encrypt); });
        std::printf("%s: kvx %.3f ms, OpenSSL %.3f ms, OpenSSL/kvx %.2f\n", c.name, kvx * 1e3, openssl * 1e3,
                    openssl / kvx);
    }
    return 0;
}
