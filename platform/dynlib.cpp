#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kvx {

LibHandle dynlib_load(const char* path, std::string* reason) {
    if (path == nullptr) return nullptr;
    dlerror();
    LibHandle handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && reason != nullptr) {
        const char* text = dlerror();
        *reason = text != nullptr ? text : "unknown reason";
        const std::string prefix = std::string(path) + ": ";
        if (reason->compare(0, prefix.size(), prefix) == 0) reason->erase(0, prefix.size());
    }
    return handle;
}

void dynlib_free(LibHandle handle) {
    if (handle != nullptr) dlclose(handle);
}

void* dynlib_symbol(LibHandle handle, const char* name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    return dlsym(handle, name);
}

LibHandle dynlib_loaded(const char* path) {
    if (path == nullptr) return nullptr;
    LibHandle handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD still counts a reference; give it back so the lookup owns nothing,
    // the library stays loaded through whoever loaded it first.
    if (handle != nullptr) dlclose(handle);
    return handle;
}

std::string dynlib_file_of(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace kvx
