// The registry of a Windows desktop, kept in hive files (format in registry_hive.h):
//   HKEY_CURRENT_USER   ${XDG_CONFIG_HOME:-$HOME/.config}/kvx/registry/HKCU
//   HKEY_LOCAL_MACHINE  /etc/kvx/registry/HKLM
// or both under $KVX_REGISTRY_ROOT when it is set. Every call looks at the hive afresh, so
// changes by other processes are seen at once; the tree last parsed is kept while the file
// stays the same (its identity, time and change number), so a parse is needed only after a
// change by another process. A change takes an exclusive flock on the
// companion file HIVE.lock, reads the hive, and replaces the file atomically: readers never
// see a torn hive and concurrent writers lose nothing. A hive that cannot be parsed fails
// every call with reg_bad_hive and is never written.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_hive.h"

namespace kvx::registry {

enum class Hive { current_user, local_machine };

// Win32 result codes of the calls below.
constexpr long reg_success = 0;
constexpr long reg_not_found = 2;        // ERROR_FILE_NOT_FOUND
constexpr long reg_access_denied = 5;    // ERROR_ACCESS_DENIED
constexpr long reg_invalid_handle = 6;   // ERROR_INVALID_HANDLE
constexpr long reg_bad_hive = 1009;      // ERROR_BADDB
constexpr long reg_bad_key = 1010;       // ERROR_BADKEY: a path deeper than max_key_depth
constexpr long reg_cannot_read = 1012;   // ERROR_CANTREAD
constexpr long reg_cannot_write = 1013;  // ERROR_CANTWRITE
constexpr long reg_key_deleted = 1018;   // ERROR_KEY_DELETED

// An open key: the hive and the key's path in it. Opening checks that the key exists; a
// key deleted afterwards gives reg_key_deleted.
struct RegKey {
    Hive hive = Hive::current_user;
    std::vector<std::string> path;
    bool open = false;
};

// The hive's file; empty when its location cannot be found (no home folder).
std::string hive_path(Hive hive);

RegKey reg_root(Hive hive);
// Opens the subkey, creating it and its missing parents.
long reg_create_key(const RegKey& parent, std::string_view subkey, RegKey* result);
long reg_open_key(const RegKey& parent, std::string_view subkey, RegKey* result);
long reg_set_value(const RegKey& key, std::string_view name, ValueType type, std::string_view data);
long reg_query_value(const RegKey& key, std::string_view name, ValueType* type, std::string* data);
long reg_delete_value(const RegKey& key, std::string_view name);
// Deletes the subkey with all its subkeys and values.
long reg_delete_tree(const RegKey& parent, std::string_view subkey);
void reg_close_key(RegKey* key);

// Several changes as one: under the hive's lock the edit runs on the hive's tree and, when it
// set *changed and returned reg_success, the hive is replaced once. Its result is the edit's,
// or the failure to read or write the hive.
using HiveEdit = std::function<long(Key& root, bool* changed)>;
long reg_edit_hive(Hive hive, const HiveEdit& edit);
// Runs the view on the hive's tree as it is now (no lock: a reader never sees a torn hive);
// its result is the view's, or the failure to read the hive.
using HiveView = std::function<long(const Key& root)>;
long reg_view_hive(Hive hive, const HiveView& view);

// Called once for each failed read of an unparsable hive, with the file, the line and the
// problem, so the caller can log it (this layer writes no log).
using HiveProblemReporter = void (*)(const std::string& path, size_t line, const std::string& problem);
void set_hive_problem_reporter(HiveProblemReporter reporter);

}  // namespace kvx::registry
