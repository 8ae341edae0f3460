#include "log/log_location.h"

#include <cstdio>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_path.h"

namespace kvx {

namespace {

// The expansion of pattern + "/nvlog", when the variable is set and that folder exists.
bool has_nvlog(const char* variable, const char* pattern) {
    if (getenv(variable) == nullptr) return false;
    return path_exists(expand_environment(std::string(pattern) + "/nvlog"));
}

}  // namespace

std::string log_base_folder() {
    if (has_nvlog("TEMP", "%TEMP%/Low")) return expand_environment("%TEMP%/Low");
    if (has_nvlog("LOCALAPPDATA", "%LOCALAPPDATA%")) return getenv("LOCALAPPDATA");
    if (has_nvlog("TEMP", "%TEMP%")) return getenv("TEMP");
    const char* drive = getenv("SystemDrive");
    return drive != nullptr ? drive : "";
}

std::string log_file_path(const std::string& base, const UtcTime& time, int process_id) {
    std::string name = file_name_of(own_module_path());
    if (name.empty()) name = "norvia";
    char tail[64];
    snprintf(tail, sizeof tail, ".%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin", time.month, time.day, time.hour,
             time.minute, time.second, static_cast<unsigned>(process_id));
    return base + "/nvlog/" + name + tail;
}

}  // namespace kvx
