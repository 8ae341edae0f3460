// b64enc / b64dec of 1 MiB next to OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock, in the core
// and through the script functions.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libex/bin/base64.h"
#include "libex/libraries.h"
#include "platform/random.h"
#include "timing.h"

using namespace kvx;
using namespace kvx::bin;

namespace {

// Encodes and decodes one random buffer with both libraries, checks the round trip, then repeats
// the work through script calls in a Lua state. The core runs share text and out: encoding fills
// the text that the decoders read, so it has to be timed first. The script figures are set against
// the peer times already measured in the core, so their ratio also carries the interpreter's cost.
constexpr size_t size = 1 << 20;

template <typename F> double time_ms(F&& f) { return best_seconds_per_call(f, 20) * 1e3; }

void report(const char* what, double ours, double peer, const char* peer_name) {
    // A call handles exactly 1 MiB, so 1000 / ms is MiB/s: 0.5 ms gives 2000 MiB/s. A ratio above
    // 1 means kvx is the faster.
    std::printf("%-28s kvx %7.3f ms (%6.0f MiB/s)  %s %7.3f ms  ratio %s/kvx %.2f\n", what, ours, 1000.0 / ours,
                peer_name, peer, peer_name, peer / ours);
}

}  // namespace

int main() {
    std::vector<unsigned char> data(size);
    if (!os_random_bytes(data.data(), data.size())) return 1;
    std::string text(kvx::bin::base64_encoded_size(size), '\0');
    // EVP_DecodeBlock writes whole groups of three bytes and counts padding as zero bytes: 1398104
    // characters give 1048578 bytes, two more than size, hence the slack.
    std::vector<unsigned char> out(kvx::bin::base64_decoded_bound(text.size()) + 4);

    double enc = time_ms([&] { kvx::bin::base64_encode(data.data(), size, text.data()); });
    double enc_peer = time_ms(
        [&] { EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(size)); });
    double dec = time_ms([&] { kvx::bin::base64_decode(text.data(), text.size(), out.data()); });
    double dec_peer = time_ms([&] {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    });
    // Both buffers were last written by OpenSSL, so this decodes the peer's text with kvx and
    // refills out before comparing.
    if (kvx::bin::base64_decode(text.data(), text.size(), out.data()) != size ||
        !std::equal(data.begin(), data.end(), out.begin())) {
        std::puts("round trip failed");
        return 1;
    }
    std::printf("Base64 of 1 MiB of random bytes (best of 7 rounds of 20 calls)\n");
    report("encode (core)", enc, enc_peer, "EVP_EncodeBlock");
    report("decode (core)", dec, dec_peer, "EVP_DecodeBlock");

    // Through the interpreter: the script function, its argument check and the result string.
    lua_State* L = luaL_newstate();
    lua_pushcfunction(L, luaopen_bin);
    lua_call(L, 0, 0);
    lua_getglobal(L, "bin");
    lua_pushlstring(L, reinterpret_cast<const char*>(data.data()), size);
    lua_pushlstring(L, text.data(), text.size());
    const int table = 1, bytes = 2, encoded = 3;
    // Pushes the function and its argument and pops the one result, so the stack is level after
    // each call and slots 1 to 3 stay valid. lua_pushvalue pushes a reference, so the 1 MiB string
    // is not copied.
    auto call = [&](const char* name, int arg) {
        lua_getfield(L, table, name);
        lua_pushvalue(L, arg);
        lua_call(L, 1, 1);
        lua_pop(L, 1);
    };
    double lua_enc = time_ms([&] { call("b64enc", bytes); });
    double lua_dec = time_ms([&] { call("b64dec", encoded); });
    report("bin.b64enc (script call)", lua_enc, enc_peer, "EVP_EncodeBlock");
    report("bin.b64dec (script call)", lua_dec, dec_peer, "EVP_DecodeBlock");
    lua_close(L);
    return 0;
}
