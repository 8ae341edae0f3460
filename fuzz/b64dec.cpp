// Decodes arbitrary text as Base64 and compares with a plain character-at-a-time decoder;
// encoding the result and decoding that again must give it back.
#include "libex/bin/base64.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace kvx;
using namespace kvx::bin;

namespace {

std::string reference_decode(std::string_view text) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        const char* p = c ? std::strchr(alphabet, c) : nullptr;
        if (p == nullptr) continue;
        bits = (bits << 6 | unsigned(p - alphabet)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>(bits >> count));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string decoded = kvx::bin::base64_decode(text);
    if (decoded.size() > kvx::bin::base64_decoded_bound(size)) std::abort();
    if (decoded != reference_decode(text)) std::abort();
    if (kvx::bin::base64_decode(kvx::bin::base64_encode(decoded)) != decoded) std::abort();
    return 0;
}
