#include "libex/sm/sm_keys.h"

#include <cstring>

#include "crypto/built_in_keys.h"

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
    JoinedKey joined(*shares);
    std::memcpy(key.data(), joined.data(), sm_key_size);
    return key;
}

}  // namespace kvx::sm
