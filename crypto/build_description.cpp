#include "crypto/build_description.h"

#include <cstdio>

#include "build_settings.h"
#include "crypto/built_in_keys.h"

namespace kvx {

std::string build_version() {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", KVX_VERSION_MAJOR, KVX_VERSION_MINOR, KVX_VERSION_PATCH,
                  KVX_VERSION_TWEAK);
    return text;
}

std::string build_settings_description() {
    std::string text;
    for (const NamedKey& key : built_in_keys)
        text += std::string(key.setting) + " check value: " + key_check_value(key.shares) + "\n";
    // The salt is no secret: it stands in the header of every log.
    text += "KVX_LOG_SALT: ";
    char digits[3];
    for (uint8_t byte : settings::log_salt) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    text += "\n";
    text += std::string("KVX_STATIC_RUNTIME: ") + (KVX_STATIC_RUNTIME_LINKED ? "ON" : "OFF") + "\n";
    return text;
}

}  // namespace kvx
