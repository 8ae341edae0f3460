// The card-data cache: small entries keyed by a card serial and a value name, kept under the
// current user's registry key "SOFTWARE\norvia\QXCache\" or in a folder tree F/serial/name,
// expiring 600 seconds after their write.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kvx::w32 {

constexpr int cache_lifetime_seconds = 600;
// Longest path the cache builds (a Windows path buffer of 1024 bytes).
constexpr size_t cache_path_limit = 1023;

// An absent name clears the whole serial; an absent data deletes the value. The folder
// selects the file-system store (else QXCACHE_PATH, else the registry).
bool cache_write(std::string_view serial, std::optional<std::string_view> name, std::optional<std::string_view> data,
                 std::optional<std::string_view> folder);
std::optional<std::string> cache_read(std::string_view serial, std::string_view name, bool permanent,
                                      std::optional<std::string_view> folder);

// A serial or value name must be one path component and one key or value name.
bool is_cache_component(std::string_view name);

// Removes a folder and everything in it, never entering a symbolic link (w32.rmdir too).
void remove_folder_tree(const std::string& path);

}  // namespace kvx::w32
