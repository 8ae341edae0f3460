#include "libex/w32/cache.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log_printf.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kvx::w32 {
namespace {

using namespace kvx::registry;

constexpr char cache_key[] = "SOFTWARE\\norvia\\QXCache\\";
constexpr char last_update[] = "last_update";

// For the log: the text, or "<null>" for an absent argument.
std::string shown(std::optional<std::string_view> value) { return value ? std::string(*value) : std::string("<null>"); }

enum class Operation { write, read };

bool refused(Operation operation, std::string_view serial, std::optional<std::string_view> name) {
    for (std::optional<std::string_view> part : {std::optional<std::string_view>(serial), name}) {
        if (part && !is_cache_component(*part)) {
            if (operation == Operation::write)
                log_printf("reg_cache_write: refused, not a single name: %s", shown(part).c_str());
            else
                log_printf("reg_cache_read: refused, not a single name: %s", shown(part).c_str());
            return true;
        }
    }
    return false;
}

std::optional<std::string> chosen_folder(Operation operation, std::optional<std::string_view> folder) {
    if (folder) return std::string(*folder);
    if (const char* env = getenv("QXCACHE_PATH")) {
        if (operation == Operation::write)
            log_printf("reg_cache_write: env QXCACHE_PATH=%s", env);
        else
            log_printf("reg_cache_read: env QXCACHE_PATH=%s", env);
        return std::string(env);
    }
    return std::nullopt;
}

// F/serial made absolute, empty when it does not fit.
std::string entry_folder(const std::string& folder, std::string_view serial) {
    return full_path(expand_environment(folder) + "/" + std::string(serial), cache_path_limit);
}

// Card data names the entries: a serial folder that is a link (or not a folder at all) would
// move reads and writes outside the cache. A missing one is fine.
bool entry_folder_usable(Operation operation, const std::string& entry) {
    FileInfo info;
    if (!link_info(entry, &info) || info.directory) return true;
    if (operation == Operation::write)
        log_printf("reg_cache_write: refused, not a folder: %s", entry.c_str());
    else
        log_printf("reg_cache_read: refused, not a folder: %s", entry.c_str());
    return false;
}

// How long a temporary file of a write may stand before another write takes it for a crashed
// writer's, even when its writer's process id is in use again.
constexpr int64_t stale_write_seconds = 60;

std::string entry_file(const std::string& entry, std::string_view name) {
    std::string file = entry + "/" + std::string(name);
    return file.size() > cache_path_limit ? std::string() : file;
}

bool write_file_store(const std::string& folder, std::string_view serial, std::optional<std::string_view> name,
                      std::optional<std::string_view> data) {
    std::string entry = entry_folder(folder, serial);
    if (entry.empty()) return false;
    if (!name) {
        log_printf("reg_cache_write: clearing cache path: %s", entry.c_str());
        remove_folder_tree(entry);
        return false;
    }
    if (!entry_folder_usable(Operation::write, entry)) return false;
    make_folders(entry, 0700);
    if (!entry_folder_usable(Operation::write, entry)) return false;
    std::string file = entry_file(entry, *name);
    if (file.empty()) return false;
    if (!data) {
        remove_file(file);
        return false;
    }
    remove_stale_replacements(file, stale_write_seconds);
    return replace_file(file, *data, 0600);
}

const std::vector<std::string>& cache_key_path() {
    static const std::vector<std::string> path = split_key_path(cache_key);
    return path;
}

// One change of the hive: the value and the serial's last_update are written together.
bool write_registry_store(std::string_view serial, std::optional<std::string_view> name,
                          std::optional<std::string_view> data) {
    bool result = false;
    long status = reg_edit_hive(Hive::current_user, [&](Key& root, bool* changed) {
        Key* cache = create_key(root, cache_key_path(), changed);
        result = true;
        if (!name) return cache->delete_subkey(serial) ? (*changed = true, reg_success) : reg_not_found;
        bool created = false;
        Key* entry = create_key(*cache, {std::string(serial)}, &created);
        *changed = *changed || created;
        if (data) {
            entry->set_value(*name, ValueType::string, *data);
        } else if (!entry->delete_value(*name)) {
            return reg_not_found;
        }
        entry->set_value(last_update, ValueType::dword, dword_data(static_cast<uint32_t>(unix_time())));
        *changed = true;
        return reg_success;
    });
    // A value is set only when the hive was written; a deletion counts as done once the hive
    // could be read, as before.
    if (name && data) result = status == reg_success;
    log_printf("reg_cache_write: lRes=%X", status);
    return result;
}

std::optional<std::string> read_file_store(const std::string& folder, std::string_view serial, std::string_view name,
                                           bool permanent) {
    std::string entry = entry_folder(folder, serial);
    std::string file = entry.empty() ? std::string() : entry_file(entry, name);
    if (file.empty() || !entry_folder_usable(Operation::read, entry)) return std::nullopt;
    // A planted link or FIFO at the entry is neither followed nor waited for.
    int error = 0;
    FileHandle handle = open_safely(file, SafeOpen{}, &error);
    FileInfo info;
    bool opened = handle.is_open() && file_info(handle.fd(), &info);
    if ((opened && !info.regular) || (!handle.is_open() && error == ELOOP)) {
        log_printf("reg_cache_read: refused, not a regular file: %s", file.c_str());
        return std::nullopt;
    }
    if (!opened) return std::nullopt;
    if (!permanent && unix_time() > info.modified + cache_lifetime_seconds) {
        handle.reset();
        remove_file(file);
        remove_empty_folder(entry);  // only when it is empty now
        return std::nullopt;
    }
    std::vector<char> bytes;
    if (!read_to_end(handle.fd(), &bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> read_registry_store(std::string_view serial, std::string_view name, bool permanent) {
    std::optional<std::string> result;
    bool expired = false;
    long status = reg_view_hive(Hive::current_user, [&](const Key& root) {
        const Key* cache = find_key(root, cache_key_path());
        const Key* entry = cache == nullptr ? nullptr : cache->find_subkey(serial);
        if (entry == nullptr) return reg_not_found;
        const Value* stamp = permanent ? nullptr : entry->find_value(last_update);
        if (stamp != nullptr && stamp->type == ValueType::dword) {
            // Both times are the low 32 bits of the clock.
            uint64_t now = static_cast<uint32_t>(unix_time());
            expired = now > uint64_t{dword_of(stamp->data)} + cache_lifetime_seconds;
        }
        if (expired) return reg_success;
        const Value* value = entry->find_value(name);
        if (value == nullptr) return reg_not_found;
        result = value->data.substr(0, value->data.find('\0'));
        return reg_success;
    });
    if (expired) {
        RegKey cache;
        status = reg_open_key(reg_root(Hive::current_user), cache_key, &cache);
        if (status == reg_success) status = reg_delete_tree(cache, serial);
    }
    log_printf("reg_cache_read: lRes=%X", status);
    return result;
}

}  // namespace

bool is_cache_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void remove_folder_tree(const std::string& path) {
    std::string full = full_path(path, cache_path_limit);
    if (!full.empty()) remove_tree(full);
}

bool cache_write(std::string_view serial, std::optional<std::string_view> name, std::optional<std::string_view> data,
                 std::optional<std::string_view> folder) {
    log_printf("reg_cache_write: szSerial=%s, szID=%s, szData=%s, szFSPath=%s", std::string(serial).c_str(),
               shown(name).c_str(), shown(data).c_str(), shown(folder).c_str());
    std::optional<std::string> store = chosen_folder(Operation::write, folder);
    if (refused(Operation::write, serial, name)) return false;
    return store ? write_file_store(*store, serial, name, data) : write_registry_store(serial, name, data);
}

std::optional<std::string> cache_read(std::string_view serial, std::string_view name, bool permanent,
                                      std::optional<std::string_view> folder) {
    std::optional<std::string> store = chosen_folder(Operation::read, folder);
    if (getenv("QXCACHE_PERMANENT") != nullptr) {
        log_printf("reg_cache_read: env QXCACHE_PERMANENT set");
        permanent = true;
    }
    if (refused(Operation::read, serial, name)) return std::nullopt;
    return store ? read_file_store(*store, serial, name, permanent) : read_registry_store(serial, name, permanent);
}

}  // namespace kvx::w32
