#include "libex/sm/sm_keys.h"

#include "build_settings.h"

namespace kvx::sm {

SecretBuffer sm_ask_keys(long selector) {
    const settings::KeyShares* shares = &settings::sm_key_default;
    if (selector == 20) {
        shares = &settings::sm_key_20;
    } else if (selector == 21) {
        shares = &settings::sm_key_21;
    } else if (selector == 10) {
        shares = &settings::sm_key_10;
    }
    SecretBuffer key(sm_key_size);
    if (!key) return key;
    // Read the shares through an opaque pointer, so that the compiler cannot fold the XOR of
    // two constants into the joined key stored in the program.
    const settings::KeyShares* volatile opaque = shares;
    const settings::KeyShares* source = opaque;
    for (size_t i = 0; i < sm_key_size; ++i) key.data()[i] = source->share_a[i] ^ source->share_b[i];
    return key;
}

}  // namespace kvx::sm
