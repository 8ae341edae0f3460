// The w32 system queries, folders, processes and the update launcher.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_version.h"

namespace kvx::w32 {

// Major and minor version of the OS; 0, 0 when the query fails.
std::array<unsigned, 2> get_os_version();
bool cpr_mode_enabled();
// The rule, for a given query result (ok false: the query failed).
bool cpr_mode_rule(bool ok, const OsVersion& version);
bool is_64bit();

// Exit code when waited for, else -1; -1 when the command cannot be started.
int create_process(std::string_view command_line, const std::string* folder, bool wait);

// Creates the path and every folder above it; both '/' and '\\' separate.
void make_path(std::string_view path);

// The four version words, nothing when the file does not exist.
std::optional<std::array<uint16_t, 4>> file_version(const std::string& path);
// The named text of the file's version note, nothing when it has none or it does not fit.
std::optional<std::string> file_version_string(const std::string& path, std::string_view name);

// Whether the code runs in the card-module file (base name "norvcm", any case).
bool is_wupd_cardmod();
bool is_execute_update_process();
void execute_update(std::string_view first, std::string_view second);

// The default update command line, for the module path and the two arguments.
std::string default_update_command(const std::string& module, std::string_view first, std::string_view second);

}  // namespace kvx::w32
