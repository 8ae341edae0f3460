#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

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

long code_of_errno(int error, long otherwise) {
    return error == EACCES || error == EPERM ? reg_access_denied : otherwise;
}

// Which file a parsed tree came from. Every change kvx makes counts the number on the hive's
// second line up under the lock, so a replacement is seen even when it reused the inode of the
// file it replaced within one tick of the file clock.
struct HiveIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, modified_ns = 0;
    uint64_t change = 0;
    bool operator==(const HiveIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
               modified_ns == other.modified_ns && change == other.change;
    }
};

constexpr char change_line[] = "; change ";

// The change number on the second line of a hive's first bytes; 0 when it has none.
uint64_t change_number(std::string_view head) {
    size_t line = head.find('\n');
    if (line == std::string_view::npos) return 0;
    head.remove_prefix(line + 1);
    if (head.substr(0, sizeof change_line - 1) != change_line) return 0;
    uint64_t number = 0;
    for (size_t i = sizeof change_line - 1; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
        number = number * 10 + static_cast<uint64_t>(head[i] - '0');
    return number;
}

// The tree of the hive this process used last, while its file stays the same: a script that
// reads many cache entries parses the hive once, and a change parses nothing when no other
// process changed the hive since.
struct RememberedHive {
    std::string path;
    HiveIdentity identity;
    bool valid = false;
    Key root;
};

std::mutex remembered_lock;
RememberedHive remembered[2];

RememberedHive& remembered_hive(Hive hive) { return remembered[hive == Hive::current_user ? 0 : 1]; }

bool identify(int fd, const FileInfo& info, HiveIdentity* identity) {
    char head[256];
    size_t length = static_cast<size_t>(std::min<uint64_t>(info.size, sizeof head));
    if (length > 0 && !read_all_at(fd, head, length, 0)) return false;
    *identity = HiveIdentity{info.device,   info.inode,       info.size,
                             info.modified, info.modified_ns, change_number(std::string_view(head, length))};
    return true;
}

// Loads the hive's tree into *hive (from memory when the file is the one remembered); a missing
// hive is an empty one. Call with remembered_lock held.
long load_hive(const std::string& path, RememberedHive* hive) {
    if (path.empty()) return reg_not_found;
    if (hive->path != path) {
        hive->valid = false;
        hive->path = path;
    }
    int error = 0;
    FileHandle file = open_safely(path, SafeOpen{}, &error);
    if (!file.is_open()) {
        hive->valid = false;
        hive->identity = HiveIdentity();
        hive->root = Key();
        if (error == ENOENT) return reg_success;
        return code_of_errno(error, reg_cannot_read);
    }
    FileInfo info;
    HiveIdentity identity;
    if (!file_info(file.fd(), &info) || !info.regular || !identify(file.fd(), info, &identity)) {
        hive->valid = false;
        return reg_cannot_read;
    }
    if (hive->valid && hive->identity == identity) return reg_success;
    hive->valid = false;
    std::vector<char> bytes;
    if (!read_to_end(file.fd(), &bytes)) return code_of_errno(errno, reg_cannot_read);
    ParseError problem;
    if (!parse_hive(std::string_view(bytes.data(), bytes.size()), &hive->root, &problem)) {
        hive->root = Key();
        if (problem_reporter != nullptr) problem_reporter(path, problem.line, problem.message);
        return reg_bad_hive;
    }
    hive->identity = identity;
    hive->valid = true;
    return reg_success;
}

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

}  // namespace

long reg_edit_hive(Hive hive, const HiveEdit& edit) {
    HiveFile file = hive_file(hive);
    if (file.path.empty()) return reg_not_found;
    if (!make_folders(folder_of(file.path), file.folder_mode)) return code_of_errno(errno, reg_cannot_write);
    HiveLock lock(file);
    if (!lock.held()) return code_of_errno(lock.error(), reg_cannot_write);
    // Under the lock no other writer is on its way: a temporary hive is a dead writer's.
    remove_abandoned_replacements(file.path);
    std::lock_guard<std::mutex> guard(remembered_lock);
    RememberedHive& remembered = remembered_hive(hive);
    long result = load_hive(file.path, &remembered);
    if (result != reg_success) return result;
    bool changed = false;
    result = edit(remembered.root, &changed);
    if (result != reg_success || !changed) {
        // The tree may differ from the file now: read it again next time.
        if (changed) remembered.valid = false;
        return result;
    }
    remembered.valid = false;
    uint64_t change = remembered.identity.change + 1;
    std::string title = std::string(file.title) + "\n" + change_line + std::to_string(change);
    if (!replace_file(file.path, format_hive(remembered.root, title, remembered.identity.size + 4096), file.file_mode))
        return code_of_errno(errno, reg_cannot_write);
    // The lock is still held: the file at the path is the one just written.
    FileHandle written = open_safely(file.path, SafeOpen{});
    FileInfo info;
    if (written.is_open() && file_info(written.fd(), &info) && info.regular &&
        identify(written.fd(), info, &remembered.identity) && remembered.identity.change == change) {
        remembered.valid = true;
    }
    return reg_success;
}

long reg_view_hive(Hive hive, const HiveView& view) {
    std::lock_guard<std::mutex> guard(remembered_lock);
    RememberedHive& remembered = remembered_hive(hive);
    long result = load_hive(hive_file(hive).path, &remembered);
    if (result != reg_success) return result;
    return view(remembered.root);
}

namespace {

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
    long code = reg_edit_hive(parent.hive, [&](Key& root, bool* changed) {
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
    std::vector<std::string> path = joined(parent, subkey);
    long code = reg_view_hive(parent.hive, [&](const Key& root) {
        if (find_key(root, parent.path) == nullptr) return reg_key_deleted;
        return find_key(root, path) == nullptr ? reg_not_found : reg_success;
    });
    if (code == reg_success) *result = RegKey{parent.hive, std::move(path), true};
    return code;
}

long reg_set_value(const RegKey& key, std::string_view name, ValueType type, std::string_view data) {
    if (!key.open) return reg_invalid_handle;
    return reg_edit_hive(key.hive, [&](Key& root, bool* changed) {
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
    return reg_view_hive(key.hive, [&](const Key& root) {
        const Key* target = find_key(root, key.path);
        if (target == nullptr) return reg_key_deleted;
        const Value* value = target->find_value(name);
        if (value == nullptr) return reg_not_found;
        *type = value->type;
        *data = value->data;
        return reg_success;
    });
}

long reg_delete_value(const RegKey& key, std::string_view name) {
    if (!key.open) return reg_invalid_handle;
    return reg_edit_hive(key.hive, [&](Key& root, bool* changed) {
        Key* target = find_key(root, key.path);
        if (target == nullptr) return reg_key_deleted;
        *changed = target->delete_value(name);
        return *changed ? reg_success : reg_not_found;
    });
}

long reg_delete_tree(const RegKey& parent, std::string_view subkey) {
    if (!parent.open) return reg_invalid_handle;
    std::vector<std::string> path = joined(parent, subkey);
    return reg_edit_hive(parent.hive, [&](Key& root, bool* changed) {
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
