#include "services/load_from_own_folder.h"

#include <string>

#include "log/log_printf.h"
#include "platform/files.h"
#include "platform/own_path.h"

namespace kvx {

LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded) {
    return load_library_from_own_folder(caller, library, look_for_loaded, nullptr);
}

LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded,
                                       const std::function<void(const char* path)>& before_load) {
    return load_library_from_own_folder(caller, library, OwnFolderLoad([&](const std::string& path) {
                                            if (before_load) before_load(path.c_str());
                                            LibHandle handle = look_for_loaded ? dynlib_loaded(path.c_str()) : nullptr;
                                            return handle != nullptr ? handle : dynlib_load(path.c_str());
                                        }));
}

LibHandle load_library_from_own_folder(const char* caller, const char* library, const OwnFolderLoad& load) {
    char module_path[1024];
    if (own_module_path(module_path, sizeof module_path) == 0) return nullptr;
    log_caller_printf(caller, "current module path: %s", module_path);

    const std::string saved = current_folder();
    const bool switch_folder = !saved.empty() && saved.size() < 1024;
    if (switch_folder) log_caller_printf(caller, "current directory: %s", saved.c_str());

    std::string folder = folder_of(module_path);
    if (switch_folder) {
        log_caller_printf(caller, "setting current folder to: %s", folder.c_str());
        // A folder that cannot be entered still leaves the load by full path.
        change_folder(folder);
    }

    LibHandle handle = load(folder + library);

    if (switch_folder) {
        log_caller_printf(caller, "setting current folder back to: %s", saved.c_str());
        change_folder(saved);
    }
    return handle;
}

}  // namespace kvx
