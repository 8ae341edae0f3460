// w32: the desktop services of a Windows middleware host, on Linux: the card-data cache,
// shared 32-bit values between processes, processes, folders, file versions, OS queries and
// the update launcher. Failures are results (false, nil, -1); only argument checks raise.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/w32/cache.h"
#include "libex/w32/shared_memory.h"
#include "libex/w32/system.h"
#include "log/log_printf.h"
#include "platform/registry.h"

namespace kvx::w32 {
namespace {

// A number is taken as its text; any other type counts as absent.
std::optional<std::string_view> opt_text(lua_State* L, int index) {
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
    size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string_view(text, size);
}

// A C string stops at its first zero byte, as the Windows calls read their arguments.
std::string c_text(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

void push_optional_text(lua_State* L, const std::optional<std::string>& text) {
    if (text)
        binding::push_bytes(L, *text);
    else
        lua_pushnil(L);
}

int always_true(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

int l_cache_write(lua_State* L) {
    std::string_view serial = binding::check_bytes(L, 1);
    lua_pushboolean(L, cache_write(serial, opt_text(L, 2), opt_text(L, 3), opt_text(L, 4)));
    return 1;
}

int l_cache_read(lua_State* L) {
    std::string_view serial = binding::check_bytes(L, 1);
    std::string_view name = binding::check_bytes(L, 2);
    push_optional_text(L, cache_read(serial, name, lua_toboolean(L, 3) != 0, opt_text(L, 4)));
    return 1;
}

int l_shm_open(lua_State* L) {
    std::optional<std::string_view> name = opt_text(L, 1);
    std::string text = name ? c_text(*name) : std::string();
    std::optional<uint32_t> handle = shm_open(name ? text.c_str() : nullptr);
    if (handle)
        lua_pushnumber(L, *handle);
    else
        lua_pushnil(L);
    return 1;
}

int l_shm_close(lua_State* L) {
    shm_close(lua_type(L, 1) == LUA_TNUMBER ? binding::wrap_u64(lua_tonumber(L, 1)) : 0);
    return 0;
}

int l_shm_write_dword(lua_State* L) {
    uint64_t handle = binding::wrap_u64(luaL_checknumber(L, 1));
    uint32_t value = binding::wrap_u32(luaL_checknumber(L, 2));
    lua_pushboolean(L, shm_write_dword(handle, value));
    return 1;
}

int l_shm_read_dword(lua_State* L) {
    std::optional<uint32_t> value = shm_read_dword(binding::wrap_u64(luaL_checknumber(L, 1)));
    if (value)
        lua_pushnumber(L, *value);
    else
        lua_pushnil(L);
    return 1;
}

int l_get_os_version(lua_State* L) {
    std::array<unsigned, 2> version = get_os_version();
    lua_pushnumber(L, version[0]);
    lua_pushnumber(L, version[1]);
    return 2;
}

int l_cpr_mode_enabled(lua_State* L) {
    lua_pushboolean(L, cpr_mode_enabled());
    return 1;
}

int l_is_64bit(lua_State* L) {
    lua_pushboolean(L, is_64bit());
    return 1;
}

int l_create_process(lua_State* L) {
    std::string command = c_text(binding::check_bytes(L, 1));
    std::optional<std::string_view> folder = opt_text(L, 2);
    std::string folder_text = folder ? c_text(*folder) : std::string();
    lua_pushnumber(L, create_process(command, folder ? &folder_text : nullptr, lua_toboolean(L, 3) != 0));
    return 1;
}

int l_is_execute_update_process(lua_State* L) {
    lua_pushboolean(L, is_execute_update_process());
    return 1;
}

int l_execute_update(lua_State* L) {
    std::string first = c_text(binding::check_bytes(L, 1));
    std::string second = c_text(binding::check_bytes(L, 2));
    execute_update(first, second);
    return 0;
}

int l_mkdir(lua_State* L) {
    make_path(c_text(binding::check_bytes(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

int l_rmdir(lua_State* L) {
    remove_folder_tree(c_text(binding::check_bytes(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

int l_GetFileVersion(lua_State* L) {
    std::optional<std::array<uint16_t, 4>> words = file_version(c_text(binding::check_bytes(L, 1)));
    if (!words) {
        lua_pushnil(L);
        return 1;
    }
    for (uint16_t word : *words) lua_pushnumber(L, word);
    return 4;
}

int l_GetFileVersionString(lua_State* L) {
    std::string path = c_text(binding::check_bytes(L, 1));
    std::optional<std::string_view> name = opt_text(L, 2);
    push_optional_text(L, file_version_string(path, name ? c_text(*name) : std::string("ProductName")));
    return 1;
}

void log_hive_problem(const std::string& path, size_t line, const std::string& problem) {
    log_printf("registry: the hive %s cannot be read, line %d: %s; it is left as it is", path.c_str(), line,
               problem.c_str());
}

const binding::Function w32_functions[] = {
    // Card-data cache
    binding::function<l_cache_write>("cache_write"), binding::function<l_cache_read>("cache_read"),
    binding::function<always_true>("cache_can_use"),
    // Shared memory
    binding::function<l_shm_open>("shm_open"), binding::function<l_shm_close>("shm_close"),
    binding::function<l_shm_write_dword>("shm_write_dword"), binding::function<l_shm_read_dword>("shm_read_dword"),
    binding::function<always_true>("shm_can_use"),
    // System queries, processes, folders, file versions, the update launcher
    binding::function<l_get_os_version>("get_os_version"), binding::function<l_cpr_mode_enabled>("cpr_mode_enabled"),
    binding::function<l_is_64bit>("is_64bit"), binding::function<l_create_process>("create_process"),
    binding::function<l_is_execute_update_process>("is_execute_update_process"),
    binding::function<l_execute_update>("execute_update"), binding::function<l_mkdir>("mkdir"),
    binding::function<l_rmdir>("rmdir"), binding::function<l_GetFileVersion>("GetFileVersion"),
    binding::function<l_GetFileVersionString>("GetFileVersionString"),
    // Plug-ins and messages join here.
};

}  // namespace
}  // namespace kvx::w32

int luaopen_w32(lua_State* L) {
    kvx::registry::set_hive_problem_reporter(kvx::w32::log_hive_problem);
    kvx::binding::open_library(L, "w32", kvx::w32::w32_functions);
    return 1;
}
