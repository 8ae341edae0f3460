#include "crypto/built_in_keys.h"

#include "crypto/secret.h"
#include "crypto/triple_des.h"

namespace kvx {

JoinedKey::JoinedKey(const settings::KeyShares& shares) {
    // Read through an opaque pointer, so that the compiler cannot fold the XOR of two
    // constants into the joined key and store that in the program.
    const settings::KeyShares* volatile opaque = &shares;
    const settings::KeyShares* source = opaque;
    for (size_t i = 0; i < built_in_key_size; ++i) bytes_[i] = source->share_a[i] ^ source->share_b[i];
}

JoinedKey::~JoinedKey() { wipe(bytes_, sizeof bytes_); }

std::string key_check_value(const settings::KeyShares& shares) {
    static constexpr char digits[] = "0123456789ABCDEF";
    JoinedKey key(shares);
    TripleDesContext context;
    TripleDes_setup(&context, key.data(), key.data() + 8, key.data() + 16);
    uint8_t block[8] = {};
    TripleDes_encrypt_block(&context, block, block);
    wipe(&context, sizeof context);
    std::string text;
    for (size_t i = 0; i < 3; ++i) {
        text += digits[block[i] >> 4];
        text += digits[block[i] & 0x0F];
    }
    return text;
}

}  // namespace kvx
