#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/own_path.h"

namespace kvx::registry {
namespace {

HiveProblemReporter problem_reporter = nullptr;

struct HiveFile {
    std::string path;
    mode_t file_mode;
    mode_t folder_mode;
    const char* title;
};

std::string home_folder() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

HiveFile hive_file(Hive hive) {
    const bool user = hive == Hive::current_user;
    HiveFile file{
        {},
        static_cast<mode_t>(user ? 0600 : 0644),
        static_cast<mode_t>(user ? 0700 : 0755),
        user ? "kvx registry hive HKEY_CURRENT_USER; kvx rewrites this file on every change and keeps no comments"
             : "kvx registry hive HKEY_LOCAL_MACHINE; kvx rewrites this file on every change and keeps no comments"};
    const char* name = user ? "HKCU" : "HKLM";
    const char* root = getenv("KVX_REGISTRY_ROOT");
    if (root != nullptr && root[0] != '\0') {
        file.path = std::string(root) + "/" + name;
    } else if (!user) {
        file.path = "/etc/kvx/registry/HKLM";
    } else {
        // The XDG rules: a relative XDG_CONFIG_HOME is ignored.
        const char* config = getenv("XDG_CONFIG_HOME");
        std::string base = config != nullptr && config[0] == '/' ? std::string(config) : std::string();
        if (base.empty()) {
            std::string home = home_folder();
            if (!home.empty()) base = home + "/.config";
        }
        if (!base.empty()) file.path = base + "/kvx/registry/HKCU";
    }
    return file;
}

bool read_whole_file(const std::string& path, std::string* text, int* error) {
    FileHandle file = open_for_reading(path, error);
    if (!file.is_open()) return false;
    std::vector<char> bytes;
    if (!read_to_end(file.fd(), &bytes)) {
        *error = errno;
        return false;
    }
    text->assign(bytes.begin(), bytes.end());
    return true;
}

long code_of_errno(int error, long otherwise) {
    return error == EACCES || error == EPERM ? reg_access_denied : otherwise;
}

// A missing hive is an empty one.
long read_hive(const std::string& path, Key* root) {
    *root = Key();
    if (path.empty()) return reg_not_found;
    std::string text;
    int error = 0;
    if (!read_whole_file(path, &text, &error)) {
        if (error == ENOENT) return reg_success;
        return code_of_errno(error, reg_cannot_read);
    }
    ParseError problem;
    if (!parse_hive(text, root, &problem)) {
        if (problem_reporter != nullptr) problem_reporter(path, problem.line, problem.message);
        return reg_bad_hive;
    }
    return reg_success;
}

long read_hive(Hive hive, Key* root) { return read_hive(hive_file(hive).path, root); }

// Holds the hive's companion lock file for one change.
class HiveLock {
public:
    explicit HiveLock(const HiveFile& file) {
        fd_ = open((file.path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file.file_mode);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Runs change(root, &changed) on the hive under its lock and writes the result when it
// changed something. The change returns a result code; nothing is written unless it is 0.
template <typename Change> long change_hive(Hive hive, Change change) {
    HiveFile file = hive_file(hive);
    if (file.path.empty()) return reg_not_found;
    if (!make_folders(folder_of(file.path), file.folder_mode)) return code_of_errno(errno, reg_cannot_write);
    HiveLock lock(file);
    if (!lock.held()) return code_of_errno(lock.error(), reg_cannot_write);
    // Under the lock no other writer is on its way: a temporary hive is a dead writer's.
    remove_abandoned_replacements(file.path);
    Key root;
    long result = read_hive(file.path, &root);
    if (result != reg_success) return result;
    bool changed = false;
    result = change(root, &changed);
    if (result != reg_success || !changed) return result;
    if (!replace_file(file.path, format_hive(root, file.title), file.file_mode))
        return code_of_errno(errno, reg_cannot_write);
    return reg_success;
}

std::vector<std::string> joined(const RegKey& parent, std::string_view subkey) {
    std::vector<std::string> path = parent.path;
    for (std::string& name : split_key_path(subkey)) path.push_back(std::move(name));
    return path;
}

}  // namespace

std::string hive_path(Hive hive) { return hive_file(hive).path; }

void set_hive_problem_reporter(HiveProblemReporter reporter) { problem_reporter = reporter; }

RegKey reg_root(Hive hive) {
    RegKey key;
    key.hive = hive;
    key.open = true;
    return key;
}

long reg_create_key(const RegKey& parent, std::string_view subkey, RegKey* result) {
    *result = RegKey();
    if (!parent.open) return reg_invalid_handle;
    std::vector<std::string> path = joined(parent, subkey);
    if (path.size() > max_key_depth) return reg_bad_key;
    long code = change_hive(parent.hive, [&](Key& root, bool* changed) {
        if (find_key(root, parent.path) == nullptr) return reg_key_deleted;
        create_key(root, path, changed);
        return reg_success;
    });
    if (code == reg_success) *result = RegKey{parent.hive, std::move(path), true};
    return code;
}

long reg_open_key(const RegKey& parent, std::string_view subkey, RegKey* result) {
    *result = RegKey();
    if (!parent.open) return reg_invalid_handle;
    Key root;
    long code = read_hive(parent.hive, &root);
    if (code != reg_success) return code;
    if (find_key(root, parent.path) == nullptr) return reg_key_deleted;
    std::vector<std::string> path = joined(parent, subkey);
    if (find_key(root, path) == nullptr) return reg_not_found;
    *result = RegKey{parent.hive, std::move(path), true};
    return reg_success;
}

long reg_set_value(const RegKey& key, std::string_view name, ValueType type, std::string_view data) {
    if (!key.open) return reg_invalid_handle;
    return change_hive(key.hive, [&](Key& root, bool* changed) {
        Key* target = find_key(root, key.path);
        if (target == nullptr) return reg_key_deleted;
        const Value* old = target->find_value(name);
        *changed = old == nullptr || old->type != type || old->data != data || old->name != name;
        if (*changed) target->set_value(name, type, data);
        return reg_success;
    });
}

long reg_query_value(const RegKey& key, std::string_view name, ValueType* type, std::string* data) {
    if (!key.open) return reg_invalid_handle;
    Key root;
    long code = read_hive(key.hive, &root);
    if (code != reg_success) return code;
    const Key* target = find_key(root, key.path);
    if (target == nullptr) return reg_key_deleted;
    const Value* value = target->find_value(name);
    if (value == nullptr) return reg_not_found;
    *type = value->type;
    *data = value->data;
    return reg_success;
}

long reg_delete_value(const RegKey& key, std::string_view name) {
    if (!key.open) return reg_invalid_handle;
    return change_hive(key.hive, [&](Key& root, bool* changed) {
        Key* target = find_key(root, key.path);
        if (target == nullptr) return reg_key_deleted;
        *changed = target->delete_value(name);
        return *changed ? reg_success : reg_not_found;
    });
}

long reg_delete_tree(const RegKey& parent, std::string_view subkey) {
    if (!parent.open) return reg_invalid_handle;
    std::vector<std::string> path = joined(parent, subkey);
    return change_hive(parent.hive, [&](Key& root, bool* changed) {
        Key* target = find_key(root, parent.path);
        if (target == nullptr) return reg_key_deleted;
        if (path.size() == parent.path.size()) {
            // No subkey: empty the key itself.
            *changed = !target->values.empty() || !target->subkeys.empty();
            target->values.clear();
            target->subkeys.clear();
            return reg_success;
        }
        std::vector<std::string> above(path.begin(), path.end() - 1);
        Key* holder = find_key(root, above);
        *changed = holder != nullptr && holder->delete_subkey(path.back());
        return *changed ? reg_success : reg_not_found;
    });
}

void reg_close_key(RegKey* key) { *key = RegKey(); }

}  // namespace kvx::registry
