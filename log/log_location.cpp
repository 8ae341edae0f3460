#include "log/log_location.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/own_path.h"

namespace kvx {

namespace {

// A variable that is set and not empty: an empty one would put the folder at the root.
const char* variable(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Linux has no TEMP of its own; Windows always has one, so the search keeps its order.
std::string temp_folder() {
    if (const char* temp = variable("TEMP")) return temp;
    if (const char* tmpdir = variable("TMPDIR")) return tmpdir;
    return "/tmp";
}

bool has_nvlog(const std::string& base) { return log_folder_usable(base + "/nvlog"); }

}  // namespace

// The base folders sit in shared places such as /tmp, where anyone may make an nvlog folder
// or a link of that name: only a folder that no other user can have made or can change takes
// the log.
bool log_folder_usable(const std::string& folder) {
    FileInfo info;
    return link_info(folder, &info) && log_folder_usable(info, effective_user());
}

bool log_folder_usable(const FileInfo& folder, uint32_t user) {
    if (!folder.directory) return false;
    if (folder.owner != user && folder.owner != 0) return false;
    bool shared = (folder.mode & 022) != 0;
    bool sticky = (folder.mode & 01000) != 0;
    return !shared || sticky;
}

std::string log_base_folder() {
    std::string temp = temp_folder();
    if (has_nvlog(temp + "/Low")) return temp + "/Low";
    if (const char* local = variable("LOCALAPPDATA"); local != nullptr && has_nvlog(local)) return local;
    if (has_nvlog(temp)) return temp;
    if (const char* drive = variable("SystemDrive"); drive != nullptr && has_nvlog(drive)) return drive;
    return "";
}

std::string log_file_path(const std::string& base, const UtcTime& time, int process_id) {
    if (base.empty()) return "";
    std::string name = file_name_of(own_module_path());
    if (name.empty()) name = "norvia";
    char tail[64];
    snprintf(tail, sizeof tail, ".%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin", time.month, time.day, time.hour,
             time.minute, time.second, static_cast<unsigned>(process_id));
    return base + "/nvlog/" + name + tail;
}

}  // namespace kvx
