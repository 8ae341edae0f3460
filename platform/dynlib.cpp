#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kvx {

LibHandle dynlib_load(const char* path) {
    if (path == nullptr) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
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
