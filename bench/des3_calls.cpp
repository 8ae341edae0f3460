// Short and 4 KiB calls of sm.des3_enc, sm.des3_dec and sm.des3_mac, each next to a C loop
// over OpenSSL's DES that does the same work per call: three key schedules, the padding, the
// chaining, and a new output buffer.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script_timing.h"
#include "timing.h"

namespace {

// Pairs each script function with a peer that takes and returns a std::string, so one loop in main
// can time all three cases. For each size main makes the ciphertext with openssl_enc, hands key,
// plaintext and ciphertext to the script as globals, and compares the three results byte for byte
// before timing. The peers share this key but keep no other state between calls, since schedules,
// IV and buffers are made afresh each time.
const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};

struct Schedules {
    DES_key_schedule k[3];
    explicit Schedules(const uint8_t* key) {
        for (int i = 0; i < 3; ++i) {
            DES_cblock part;
            std::memcpy(part, key + 8 * i, 8);
            // Expands the 8-byte part without testing parity or weak keys, so it has no failure to
            // handle.
            DES_set_key_unchecked(&part, &k[i]);
        }
    }
};

// Method 2 padding and 3DES-CBC from a zero IV into a new buffer.
std::string openssl_enc(const std::string& data) {
    Schedules s(kKey);
    // Always adds between 1 and 8 bytes, so there is room for the 0x80 marker: 13 bytes become 16,
    // 8 become 16 and 4096 become 4104.
    size_t padded = data.size() - data.size() % 8 + 8;
    auto* out = static_cast<uint8_t*>(std::malloc(padded));
    std::memcpy(out, data.data(), data.size());
    out[data.size()] = 0x80;
    std::memset(out + data.size() + 1, 0, padded - data.size() - 1);
    // The cipher call updates the IV in place, so each message needs its own zeroed one.
    DES_cblock iv = {0};
    DES_ede3_cbc_encrypt(out, out, static_cast<long>(padded), &s.k[0], &s.k[1], &s.k[2], &iv, DES_ENCRYPT);
    std::string result(reinterpret_cast<char*>(out), padded);
    std::free(out);
    return result;
}

// 3DES-CBC decryption, then the length up to the last 0x80.
std::string openssl_dec(const std::string& data) {
    Schedules s(kKey);
    // The length has to be a multiple of 8; main passes only what openssl_enc produced.
    auto* out = static_cast<uint8_t*>(std::malloc(data.size()));
    DES_cblock iv = {0};
    DES_ede3_cbc_encrypt(reinterpret_cast<const uint8_t*>(data.data()), out, static_cast<long>(data.size()), &s.k[0],
                         &s.k[1], &s.k[2], &iv, DES_DECRYPT);
    size_t length = data.size();
    while (length > 0 && out[length - 1] != 0x80) --length;
    // length - 1 is the marker's index and so the data length: with 0x80 at index 8 of 16 bytes
    // the loop stops at 9 and 8 bytes are returned. If no marker is found, the whole decrypted
    // text is returned.
    std::string result(reinterpret_cast<char*>(out), length > 0 ? length - 1 : data.size());
    std::free(out);
    return result;
}

// The retail MAC over method 1 padding: DES-CBC under K1, then decrypt K2, encrypt K3.
std::string openssl_mac(const std::string& data) {
    Schedules s(kKey);
    // Rounds up to whole blocks but, unlike openssl_enc, adds nothing to aligned data: 13 bytes
    // become 16, while 8 stay 8.
    size_t padded = (data.size() + 7) / 8 * 8;
    auto* copy = static_cast<uint8_t*>(std::malloc(padded));
    std::memcpy(copy, data.data(), data.size());
    std::memset(copy + data.size(), 0, padded - data.size());
    DES_cblock iv = {0};
    // The ncbc variant leaves the last ciphertext block in iv, which DES_cbc_encrypt would not do.
    // The two steps below turn that block into the MAC, so the ciphertext in copy is not needed.
    DES_ncbc_encrypt(copy, copy, static_cast<long>(padded), &s.k[0], &iv, DES_ENCRYPT);
    DES_ecb_encrypt(&iv, &iv, &s.k[1], DES_DECRYPT);
    DES_ecb_encrypt(&iv, &iv, &s.k[2], DES_ENCRYPT);
    std::free(copy);
    return std::string(reinterpret_cast<char*>(iv), 8);
}

// Writes each byte as a decimal escape without leading zeros. Lua reads up to three digits, but as
// every byte is escaped, a backslash or the closing quote always follows: bytes 1 and 50 give
// \1\50, which cannot be misread.
std::string lua_quoted(const std::string& bytes) {
    std::string out = "\"";
    char escape[8];
    for (unsigned char c : bytes) {
        std::snprintf(escape, sizeof escape, "\\%u", c);
        out += escape;
    }
    return out + "\"";
}

volatile size_t sink;

}  // namespace

int main() {
    ScriptBench bench;
    const std::string key(reinterpret_cast<const char*>(kKey), sizeof kKey);
    std::printf("sm.des3_* script calls against a C loop over OpenSSL's DES (schedules per call), best of 7\n");
    for (size_t size : {size_t{8}, size_t{4096}}) {
        std::string plain(size, '\0');
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 37 + 11);
        const std::string cipher = openssl_enc(plain);
        // The same bytes out on both sides before anything is timed.
        bench.run("K = " + lua_quoted(key) + " P = " + lua_quoted(plain) + " C = " + lua_quoted(cipher));
        lua_State* L = bench.state();
        bench.run("R1 = sm.des3_enc(K, P) R2 = sm.des3_dec(K, C) R3 = sm.des3_mac(K, P)");
        const std::string expected[3] = {cipher, openssl_dec(cipher), openssl_mac(plain)};
        const char* names[3] = {"R1", "R2", "R3"};
        for (int i = 0; i < 3; ++i) {
            lua_getglobal(L, names[i]);
            size_t n = 0;
            // Takes the length from Lua because the results are binary and may contain zero bytes.
            const char* got = lua_tolstring(L, -1, &n);
            if (got == nullptr || std::string(got, n) != expected[i]) {
                std::fprintf(stderr, "kvx and OpenSSL disagree (%s, %zu bytes)\n", names[i], size);
                return 1;
            }
            lua_pop(L, 1);
        }
        // Locals spare the timed statement the global lookups; the field lookup in sm remains part
        // of each call.
        const std::string setup = "local sm, K, P, C = sm, K, P, C";
        struct Case {
            const char* what;
            const char* statement;
            std::string (*peer)(const std::string&);
            const std::string* input;
        } cases[] = {
            {"des3_enc", "sm.des3_enc(K, P)", openssl_enc, &plain},
            {"des3_dec", "sm.des3_dec(K, C)", openssl_dec, &cipher},
            {"des3_mac", "sm.des3_mac(K, P)", openssl_mac, &plain},
        };
        for (const Case& c : cases) {
            double ours = bench.seconds_per_call(setup, c.statement);
            // The 8-byte case gets many more calls per round, because one such call is too short
            // to time well.
            double peer =
                best_seconds_per_call([&] { sink = sink + c.peer(*c.input).size(); }, size < 100 ? 100000 : 2000);
            char label[64];
            std::snprintf(label, sizeof label, "%s of %zu bytes", c.what, size);
            report_ratio(label, ours, "OpenSSL", peer);
        }
    }
    return 0;
}
