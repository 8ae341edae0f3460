#include "host/load_from_own_folder.h"

#include "log/log_printf.h"
#include "platform/own_path.h"

#include <unistd.h>

#include <string>

namespace {

// One record: the caller's name, then the step's text with one %s conversion. The name is
// part of the format, so its own '%' characters are doubled.
void log_step(const char* caller, const char* text, const char* value) {
    std::string format;
    for (const char* c = caller; *c; ++c) format += *c == '%' ? "%%" : std::string(1, *c);
    format += text;
    log_printf(format.c_str(), value);
}

}  // namespace

LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded) {
    return load_library_from_own_folder(caller, library, look_for_loaded, nullptr);
}

LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded,
                                       const std::function<void(const char* path)>& before_load) {
    char module_path[1024];
    if (own_module_path(module_path, sizeof module_path) == 0) return nullptr;
    log_step(caller, "(): current module path: %s", module_path);

    char saved[1024];
    bool switch_folder = getcwd(saved, sizeof saved) != nullptr;
    if (switch_folder) log_step(caller, "(): current directory: %s", saved);

    std::string folder = folder_of(module_path);
    if (switch_folder) {
        log_step(caller, "(): setting current folder to: %s", folder.c_str());
        // A folder that cannot be entered still leaves the load by full path.
        int ignored = chdir(folder.c_str());
        (void)ignored;
    }

    std::string path = folder + library;
    if (before_load) before_load(path.c_str());
    LibHandle handle = look_for_loaded ? dynlib_loaded(path.c_str()) : nullptr;
    if (handle == nullptr) handle = dynlib_load(path.c_str());

    if (switch_folder) {
        log_step(caller, "(): setting current folder back to: %s", saved);
        int ignored = chdir(saved);
        (void)ignored;
    }
    return handle;
}
