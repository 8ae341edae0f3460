// sm_encode plus sm_decode of a command and an answer that each carry 200 data bytes, next
// to the same protocol written directly on OpenSSL's DES, key schedules built per call in both.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "libex/sm/secure_messaging.h"

using namespace kvx;
using namespace kvx::sm;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kEnc[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const uint8_t kMac[24] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4,
                          0xC3, 0xD2, 0xE1, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
const uint8_t kNonce[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
const uint8_t kHeader[4] = {0x0C, 0xD6, 0x00, 0x00};
const SmKeys kKeys{kEnc, kMac};

// The peer: the same computation on OpenSSL.
struct Des3 {
    DES_key_schedule k1, k2, k3;
    explicit Des3(const uint8_t* key) {
        DES_key_schedule* schedules[3] = {&k1, &k2, &k3};
        for (int i = 0; i < 3; ++i) {
            DES_cblock part;
            std::memcpy(part, key + 8 * i, 8);
            DES_set_key_unchecked(&part, schedules[i]);
            OPENSSL_cleanse(part, sizeof part);
        }
    }
    ~Des3() {
        OPENSSL_cleanse(&k1, sizeof k1);
        OPENSSL_cleanse(&k2, sizeof k2);
        OPENSSL_cleanse(&k3, sizeof k3);
    }
    void cbc(Bytes* data, int direction) {
        DES_cblock iv = {0};
        DES_ede3_cbc_encrypt(data->data(), data->data(), static_cast<long>(data->size()), &k1, &k2, &k3, &iv,
                             direction);
    }
    void retail_mac(Bytes input, uint8_t out[8]) {
        input.resize((input.size() + 7) / 8 * 8, 0);
        DES_cblock iv = {0};
        DES_ncbc_encrypt(input.data(), input.data(), static_cast<long>(input.size()), &k1, &iv, DES_ENCRYPT);
        DES_ecb_encrypt(&iv, &iv, &k2, DES_DECRYPT);
        DES_ecb_encrypt(&iv, &iv, &k3, DES_ENCRYPT);
        std::memcpy(out, iv, 8);
    }
};

Bytes peer_mac_input(const uint8_t* object, size_t length) {
    Bytes input(kNonce, kNonce + 8);
    input.push_back((kHeader[0] & 0xFC) | 0x0C);
    input.insert(input.end(), kHeader + 1, kHeader + 4);
    input.resize(16, 0);
    input.insert(input.end(), object, object + length);
    return input;
}

Bytes peer_encode(const Bytes& data) {
    Bytes padded = data;
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    Des3(kEnc).cbc(&padded, DES_ENCRYPT);
    Bytes object = {0x87, static_cast<uint8_t>(padded.size() + 1), 0x01};
    object.insert(object.end(), padded.begin(), padded.end());
    uint8_t mac[8];
    Des3(kMac).retail_mac(peer_mac_input(object.data(), object.size()), mac);
    Bytes out = {static_cast<uint8_t>((kHeader[0] & 0xFC) | 0x0C), kHeader[1], kHeader[2], kHeader[3],
                 static_cast<uint8_t>(padded.size() + 13)};
    out.insert(out.end(), object.begin(), object.end());
    out.insert(out.end(), {0x8E, 0x08});
    out.insert(out.end(), mac, mac + 8);
    out.push_back(0x00);
    return out;
}

bool peer_decode(const Bytes& response, Bytes* data, bool* mac_ok) {
    const size_t n = response.size() - 2;
    const uint8_t* payload = nullptr;
    const uint8_t* card_mac = nullptr;
    size_t payload_length = 0, header = 0;
    for (size_t j = 0; j + 1 < n;) {
        size_t length = response[j + 1], h = 2;
        if (length == 0xFF) {
            if (j + 3 >= n) return false;
            length = (size_t{response[j + 2]} << 8) | response[j + 3];
            h = 4;
        }
        if (j + h + length > n) return false;
        if (response[j] == 0x87 && !payload) payload = &response[j + h], payload_length = length, header = h;
        if (response[j] == 0x8E && !card_mac && length >= 8) card_mac = &response[j + h];
        j += h + length;
    }
    if (!payload || payload_length < 9 || (payload_length - 1) % 8 != 0) return false;
    *mac_ok = true;
    if (card_mac) {
        uint8_t mac[8];
        Des3(kMac).retail_mac(peer_mac_input(payload - header, header + payload_length), mac);
        *mac_ok = CRYPTO_memcmp(mac, card_mac, 8) == 0;
    }
    data->assign(payload + 1, payload + payload_length);
    Des3(kEnc).cbc(data, DES_DECRYPT);
    size_t end = data->size();
    while (end > 0 && (*data)[end - 1] != 0x80) --end;
    if (end > 0) data->resize(end - 1);
    return true;
}

template <typename F> double calls_per_second(F&& call) {
    using clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 200; ++i) call();
        calls += 200;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 2.0);
    return calls / elapsed;
}

}  // namespace

int main() {
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

    const CommandApdu plain{kHeader, iso9797::ByteView(data.data(), data.size()), 0};
    const Bytes command = securemessaging_encode(kKeys, kNonce, plain).value_or(Bytes());
    if (command != peer_encode(data)) {
        std::fprintf(stderr, "kvx and the peer disagree on the protected command\n");
        return 1;
    }
    // The command's own 0x87 and 0x8E objects, with a status word, are a valid answer.
    Bytes answer(command.begin() + 5, command.end() - 1);
    answer.insert(answer.end(), {0x90, 0x00});
    const iso9797::ByteView answer_view(answer.data(), answer.size());
    std::optional<SmDecoded> decoded = securemessaging_decode(kKeys, kNonce, kHeader, answer_view);
    Bytes peer_data;
    bool peer_mac_ok = false;
    if (!decoded || !decoded->mac_ok ||
        Bytes(decoded->data.data(), decoded->data.data() + decoded->data.size()) != data ||
        !peer_decode(answer, &peer_data, &peer_mac_ok) || !peer_mac_ok || peer_data != data) {
        std::fprintf(stderr, "kvx and the peer disagree on the answer\n");
        return 1;
    }

    volatile size_t sink = 0;
    const double ours = calls_per_second([&] {
        std::optional<Bytes> out = securemessaging_encode(kKeys, kNonce, plain);
        std::optional<SmDecoded> result = securemessaging_decode(kKeys, kNonce, kHeader, answer_view);
        sink = sink + (out ? out->size() : 0) + (result ? result->data.size() : 0);
    });
    const double peer = calls_per_second([&] {
        Bytes out = peer_encode(data);
        Bytes result;
        bool mac_ok = false;
        peer_decode(answer, &result, &mac_ok);
        sink = sink + out.size() + result.size();
    });
    std::printf(
        "sm_encode + sm_decode, 200 data bytes each: kvx %.0f calls/s, OpenSSL DES %.0f calls/s, "
        "ratio kvx/OpenSSL %.2f\n",
        ours, peer, ours / peer);
    return 0;
}
