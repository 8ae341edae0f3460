#include "libex/sm/sm_keys.h"

#include <sodium.h>

#include "build_settings.h"

SmKey::~SmKey() { sodium_memzero(bytes_, sizeof bytes_); }

void sm_ask_keys(long selector, SmKey* key) {
    const kvx::settings::KeyShares* shares = &kvx::settings::sm_key_default;
    if (selector == 20) {
        shares = &kvx::settings::sm_key_20;
    } else if (selector == 21) {
        shares = &kvx::settings::sm_key_21;
    } else if (selector == 10) {
        shares = &kvx::settings::sm_key_10;
    }
    // Read the shares through an opaque pointer, so that the compiler cannot fold the XOR of
    // two constants into the joined key stored in the program.
    const kvx::settings::KeyShares* volatile opaque = shares;
    const kvx::settings::KeyShares* source = opaque;
    for (size_t i = 0; i < SmKey::size(); ++i) key->bytes_[i] = source->share_a[i] ^ source->share_b[i];
}
