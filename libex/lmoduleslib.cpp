// modules: where kvx's code and program live.
#include <string>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "platform/own_path.h"

namespace kvx::modules {
namespace {

// Both paths fit a Windows path buffer of 1024 bytes, or are empty.
constexpr size_t path_buffer = 1024;

int modulepath(lua_State* L) {
    char buffer[path_buffer];
    size_t size = own_module_path(buffer, sizeof buffer);
    binding::push_bytes(L, buffer, size);
    return 1;
}

int exepath(lua_State* L) {
    char buffer[path_buffer];
    size_t size = program_path(buffer, sizeof buffer);
    binding::push_bytes(L, buffer, size);
    return 1;
}

// The path as given: nothing is resolved.
int realpath(lua_State* L) {
    luaL_checkstring(L, 1);
    lua_pushvalue(L, 1);
    return 1;
}

const binding::Function modules_functions[] = {
    binding::function<modulepath>("modulepath"),
    binding::function<exepath>("exepath"),
    binding::function<realpath>("realpath"),
};

}  // namespace
}  // namespace kvx::modules

int luaopen_modules(lua_State* L) {
    kvx::binding::open_library(L, "modules", kvx::modules::modules_functions);
    return 1;
}
