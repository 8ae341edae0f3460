// Card answers are untrusted: securemessaging_decode and the TLV walk must stay inside the
// response whatever it holds. Input: the command's four header bytes, then the response.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "libex/sm/secure_messaging.h"
#include "libex/sm/tlv.h"

using namespace kvx;
using namespace kvx::sm;

// Both parsers get the same bytes, and a trap is raised only when one of them reports more than
// the response holds; refusing the input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t enc_key[24] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,
                                        0x4C, 0x4D, 0x4E, 0x4F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    static const uint8_t mac_key[24] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE, 0xFE, 0xDC, 0xBA, 0x98,
                                        0x76, 0x54, 0x32, 0x10, 0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
    static const uint8_t nonce[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    // Exactly four bytes pass and give an empty response, so the parsers meet that case too.
    if (size < 4) return 0;
    const uint8_t* apdu = data;
    const uint8_t* response = data + 4;
    const size_t response_length = size - 4;

    const SmKeys keys{iso9797::Des3Key(enc_key), iso9797::Des3Key(mac_key)};
    // Decoded data is carried inside the response, so it can't be longer than it.
    if (std::optional<SmDecoded> decoded =
            securemessaging_decode(keys, nonce, apdu, iso9797::ByteView(response, response_length))) {
        if (decoded->data.size() > response_length) __builtin_trap();
    }
    TlvObject object;
    // The second header byte also serves as an argument here, so the input varies it. With a
    // 10-byte response, offset 4 and length 7 make 11 and trap.
    if (TLV_Extract(response, apdu[1], response_length, &object) &&
        object.value_offset + object.value_length > response_length) {
        __builtin_trap();
    }
    return 0;
}
