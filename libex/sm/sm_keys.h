// The four built-in secure-messaging keys, kept as two shares each and joined only on request.
#pragma once
#include <cstddef>

#include "crypto/secret.h"

namespace kvx::sm {

inline constexpr size_t sm_key_size = 24;

// The key for selector 20, 21 or 10, or the default key for any other selector, joined into a
// buffer that is wiped when released; empty when memory is exhausted.
SecretBuffer sm_ask_keys(long selector);

}  // namespace kvx::sm
