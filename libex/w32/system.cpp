#include "libex/w32/system.h"

#include <cstdio>
#include <cstdlib>

#include "log/log_printf.h"
#include "platform/environment.h"
#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/own_path.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace kvx::w32 {
namespace {

using namespace kvx::registry;

constexpr size_t path_limit = 1023;
constexpr size_t version_text_limit = 1024;  // the text and its terminating zero
constexpr char updater_key[] = "SOFTWARE\\norvia\\devuradar";
// The Windows updater entry point; the file does not exist here, so the default command
// fails to start, unreported, as on a desktop without it.
constexpr char rundll32[] = "/usr/lib/rundll32.exe";

bool equal_ignoring_case(std::string_view a, std::string_view b) { return names_equal(a, b); }

// A 32-bit number value of the updater key, nothing when the key or the value is missing.
std::optional<uint32_t> updater_number(const RegKey& key, const char* name) {
    ValueType type{};
    std::string data;
    if (reg_query_value(key, name, &type, &data) != reg_success || type != ValueType::dword) return std::nullopt;
    return dword_of(data);
}

}  // namespace

std::array<unsigned, 2> get_os_version() {
    OsVersion version;
    if (!os_version(&version)) return {0, 0};
    return {version.major, version.minor};
}

bool cpr_mode_rule(bool ok, const OsVersion& version) {
    if (!ok) return false;
    if (version.major > 6) return true;
    if (version.major != 6 || version.minor < 1) return false;
    int pack = 0;
    return sscanf(version.service_pack.c_str(), "Service Pack %d", &pack) == 1 && pack >= 2;
}

bool cpr_mode_enabled() {
    log_caller_printf("cpr_mode_enabled", "entry...");
    OsVersion version;
    bool ok = os_version(&version);
    bool result = cpr_mode_rule(ok, version);
    if (ok)
        log_caller_printf("cpr_mode_enabled", "%d.%d (%s)", version.major, version.minor, version.service_pack.c_str());
    log_caller_printf("cpr_mode_enabled", "res: %d", result ? 1 : 0);
    return result;
}

bool is_64bit() {
    log_caller_printf("is_64bit", "entry...");
    // kvx is a 64-bit program here.
    log_caller_printf("is_64bit", "res: %d", 1);
    return true;
}

int create_process(std::string_view command_line, const std::string* folder, bool wait) {
    return run_process(command_line, folder, wait);
}

void make_path(std::string_view given) {
    // A longer path would be cut to a folder nobody asked for.
    if (given.size() > path_limit) return;
    std::string path(given);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (!path.empty() && path.back() == '/') path.pop_back();
    for (size_t at = 1; at < path.size(); ++at) {
        if (path[at] == '/') make_folder(path.substr(0, at), 0777);
    }
    if (!path.empty()) make_folder(path, 0777);
}

std::optional<std::array<uint16_t, 4>> file_version(const std::string& path) {
    FileVersion version;
    if (!read_file_version(path, &version)) {
        if (!path_exists(path)) return std::nullopt;  // exists but cannot be read: no version
    }
    return std::array<uint16_t, 4>{version.words[0], version.words[1], version.words[2], version.words[3]};
}

std::optional<std::string> file_version_string(const std::string& path, std::string_view name) {
    FileVersion version;
    if (!read_file_version(path, &version)) return std::nullopt;
    const std::string* text = version.find(name);
    if (text == nullptr || text->size() + 1 > version_text_limit) return std::nullopt;
    return *text;
}

bool is_wupd_cardmod() {
    log_printf("is_wupd_cardmod()");
    std::string name = file_name_of(own_module_path());
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    bool result = equal_ignoring_case(name, "norvcm");
    log_caller_printf("is_wupd_cardmod", "iRes=%d", result ? 1 : 0);
    return result;
}

bool is_execute_update_process() {
    if (is_wupd_cardmod() && getenv("IS_NORVIA_AUTOIMPORTER") != nullptr) return true;
    log_caller_printf("is_execute_update_process", "not is_wupd_cardmod or not IS_NORVIA_AUTOIMPORTER");
    return false;
}

std::string default_update_command(const std::string& module, std::string_view first, std::string_view second) {
    return "\"" + std::string(rundll32) + "\" \"" + module + "\",Update \"" + std::string(first) + "\" \"" +
           std::string(second) + "\"";
}

void execute_update(std::string_view first, std::string_view second) {
    log_caller_printf("execute_update", "entry: %s, %s", std::string(first).c_str(), std::string(second).c_str());
    if (!is_wupd_cardmod() || getenv("IS_NORVIA_AUTOIMPORTER") == nullptr) {
        log_caller_printf("execute_update", "diabled: not is_wupd_cardmod or not IS_NORVIA_AUTOIMPORTER");
        return;
    }
    RegKey key;
    if (reg_open_key(reg_root(Hive::current_user), updater_key, &key) == reg_success) {
        std::optional<uint32_t> disabled = updater_number(key, "md_cu_disable");
        reg_close_key(&key);
        if (disabled.value_or(0) != 0) {
            log_caller_printf("execute_update", "check disabled by current user disabled registry: md_cu_disable=%d",
                              *disabled);
            return;
        }
    }
    std::optional<std::string> command;
    if (reg_open_key(reg_root(Hive::local_machine), updater_key, &key) == reg_success) {
        std::optional<uint32_t> disabled = updater_number(key, "md_disable");
        if (disabled.value_or(0) != 0) {
            log_caller_printf("execute_update", "check disabled by local machine registry: md_disable=%d", *disabled);
            return;
        }
        ValueType type{};
        std::string data;
        if (reg_query_value(key, "md_run", &type, &data) == reg_success &&
            (type == ValueType::string || type == ValueType::expandable_string)) {
            // The value is text: it ends at its first zero byte.
            command = data.substr(0, data.find('\0'));
            log_caller_printf("execute_update", "md_run set: %s", command->c_str());
            if (type == ValueType::expandable_string) {
                log_caller_printf("execute_update", "md_run is REG_EXPAND_SZ");
                command = expand_environment(*command);
                log_caller_printf("execute_update", "md_run expanded to: %s", command->c_str());
            }
        }
        reg_close_key(&key);
    }
    if (!command) {
        command = default_update_command(own_module_path(), first, second);
        log_caller_printf("execute_update", "running fist update %s", command->c_str());
    }
    run_process(*command, nullptr, false);
}

}  // namespace kvx::w32
