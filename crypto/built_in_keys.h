// The keys built into kvx (cmake/build_settings.cmake). The program holds each as two shares;
// a JoinedKey puts one together for the moment it is used and wipes it when it goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "build_settings.h"

namespace kvx {

inline constexpr size_t built_in_key_size = 24;

class JoinedKey {
public:
    explicit JoinedKey(const settings::KeyShares& shares);
    ~JoinedKey();
    JoinedKey(const JoinedKey&) = delete;
    JoinedKey& operator=(const JoinedKey&) = delete;

    // K1 || K2 || K3, the 3DES key form every cipher operation of kvx takes.
    const uint8_t* data() const { return bytes_; }

private:
    uint8_t bytes_[built_in_key_size];
};

// Six upper-case hex digits: the first three bytes of the key's 3DES encryption of eight zero
// bytes. They tell which key a build holds without revealing it.
std::string key_check_value(const settings::KeyShares& shares);

struct NamedKey {
    const char* setting;  // the build setting that holds it, e.g. "KVX_MODULE_KEY"
    const settings::KeyShares& shares;
};

// Every built-in key, in the order of the build settings.
// clang-format off
inline constexpr NamedKey built_in_keys[] = {
    {"KVX_MODULE_KEY", settings::module_key},
    {"KVX_MODULE_MAC_KEY", settings::module_mac_key},
    {"KVX_LOG_KEY", settings::log_key},
    {"KVX_PCSC_HANDSHAKE_KEY", settings::pcsc_handshake_key},
    {"KVX_SM_KEY_20", settings::sm_key_20},
    {"KVX_SM_KEY_21", settings::sm_key_21},
    {"KVX_SM_KEY_10", settings::sm_key_10},
    {"KVX_SM_KEY_DEFAULT", settings::sm_key_default},
};
// clang-format on

}  // namespace kvx
