// w32: the desktop services of a Windows middleware host, on Linux: the card-data cache,
// shared 32-bit values between processes, processes, folders, file versions, OS queries, the
// update launcher, and the plug-ins' dialogs, messages and reader notifications. Failures are
// results (false, nil, -1); only argument checks (and gen_random) raise.
#include <kvx/plugin.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/w32/cache.h"
#include "libex/w32/certificate.h"
#include "libex/w32/dialogs.h"
#include "libex/w32/reader_notify.h"
#include "libex/w32/shared_memory.h"
#include "libex/w32/system.h"
#include "libex/w32/ticks.h"
#include "log/log_printf.h"
#include "platform/clock.h"
#include "platform/random.h"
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

// ---- Plug-ins and messages

void push_secret(lua_State* L, const SecretBuffer& text) { binding::push_bytes(L, text.data(), text.size()); }

int l_request_plugin_valid(lua_State* L) {
    lua_pushboolean(L, plugin_valid());
    return 1;
}

template <int32_t Kind> int l_request_pin(lua_State* L) {
    const int32_t value = lua_isnoneornil(L, 1) ? -1 : binding::check_i32(L, 1);
    DialogResult result = request_pin(Kind, value);
    lua_pushnumber(L, result.status);
    if (result.status != 1) return 1;
    push_secret(L, result.first);
    lua_pushboolean(L, result.value_set);
    return 3;
}

int push_two_pins(lua_State* L, const DialogResult& result) {
    lua_pushnumber(L, result.status);
    if (result.status != 1) return 1;
    push_secret(L, result.second);
    push_secret(L, result.first);
    return 3;
}

int l_change_pin_ds(lua_State* L) {
    return push_two_pins(
        L, request_two_pins(binding::opt_flag(L, 1) ? KVX_REQUEST_CHANGE_PIN_ALT : KVX_REQUEST_CHANGE_PIN));
}

int l_unlock_pin_ds(lua_State* L) { return push_two_pins(L, request_two_pins(KVX_REQUEST_UNLOCK_PIN)); }

int l_show_message(lua_State* L) {
    lua_pushnumber(L, show_message(binding::check_i32(L, 1)));
    return 1;
}

// Linux has no system-wide window messages: the name is checked and nothing is sent.
int l_broadcast_message(lua_State* L) {
    luaL_optstring(L, 1, "WM_VOD_SIGN");
    return 0;
}

int l_notify_reader_attach(lua_State* L) {
    lua_pushboolean(L, notify_reader_attach());
    return 1;
}

int l_notify_reader_detach(lua_State* L) {
    lua_pushboolean(L, notify_reader_detach());
    return 1;
}

int l_notify_reader_monitor(lua_State* L) {
    lua_pushboolean(L, notify_reader_monitor(luaL_checkstring(L, 1)));
    return 1;
}

int l_is_smartlogon_cert(lua_State* L) {
    lua_pushboolean(L, is_smartlogon_cert(binding::check_bytes(L, 1)));
    return 1;
}

int l_gen_random(lua_State* L) {
    const bool as_number = lua_isnoneornil(L, 1) || (luaL_checknumber(L, 1) <= -1 && lua_tonumber(L, 1) > -2);
    const size_t count = as_number ? 4 : binding::check_size(L, 1, "bad count");
    std::string bytes(count, '\0');
    if (!os_random_bytes(bytes.data(), bytes.size())) binding::raisef(L, "CryptGenRandom errror: %d", errno);
    if (!as_number) {
        binding::push_bytes(L, bytes);
        return 1;
    }
    uint32_t number = 0;
    for (size_t i = 0; i < 4; ++i) number |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    lua_pushnumber(L, number);
    return 1;
}

int l_get_ticks(lua_State* L) {
    lua_pushnumber(L, get_ticks());
    return 1;
}

// A negative time would mean "forever" to the Windows call; here it is no wait at all.
int l_sleep(lua_State* L) {
    const lua_Number ms = luaL_optnumber(L, 1, 0);
    sleep_ms(static_cast<uint32_t>(binding::clamp_integer(ms, 0, UINT32_MAX, 0)));
    return 0;
}

int l_read_asset(lua_State*) { return 0; }

void log_hive_problem(const std::string& path, size_t line, const std::string& problem) {
    log_printf("registry: the hive %s cannot be read, line %d: %s; it is left as it is", path.c_str(), line,
               problem.c_str());
}

const binding::Function w32_functions[] = {
    // Card-data cache
    binding::function<l_cache_write>("cache_write"),
    binding::function<l_cache_read>("cache_read"),
    binding::function<always_true>("cache_can_use"),
    // Shared memory
    binding::function<l_shm_open>("shm_open"),
    binding::function<l_shm_close>("shm_close"),
    binding::function<l_shm_write_dword>("shm_write_dword"),
    binding::function<l_shm_read_dword>("shm_read_dword"),
    binding::function<always_true>("shm_can_use"),
    // System queries, processes, folders, file versions, the update launcher
    binding::function<l_get_os_version>("get_os_version"),
    binding::function<l_cpr_mode_enabled>("cpr_mode_enabled"),
    binding::function<l_is_64bit>("is_64bit"),
    binding::function<l_create_process>("create_process"),
    binding::function<l_is_execute_update_process>("is_execute_update_process"),
    binding::function<l_execute_update>("execute_update"),
    binding::function<l_mkdir>("mkdir"),
    binding::function<l_rmdir>("rmdir"),
    binding::function<l_GetFileVersion>("GetFileVersion"),
    binding::function<l_GetFileVersionString>("GetFileVersionString"),
    // Plug-ins and messages
    binding::function<l_request_plugin_valid>("request_plugin_valid"),
    binding::function<l_request_pin<KVX_REQUEST_PIN>>("request_pin_ds"),
    binding::function<l_request_pin<KVX_REQUEST_PIN_MAIN>>("request_pin_main"),
    binding::function<l_change_pin_ds>("change_pin_ds"),
    binding::function<l_unlock_pin_ds>("unlock_pin_ds"),
    binding::function<l_show_message>("show_message"),
    binding::function<l_broadcast_message>("broadcast_message"),
    binding::function<l_notify_reader_attach>("notify_reader_attach"),
    binding::function<l_notify_reader_detach>("notify_reader_detach"),
    binding::function<l_notify_reader_monitor>("notify_reader_monitor"),
    binding::function<l_is_smartlogon_cert>("is_smartlogon_cert"),
    binding::function<l_gen_random>("gen_random"),
    binding::function<l_get_ticks>("get_ticks"),
    binding::function<l_sleep>("sleep"),
    binding::function<l_read_asset>("read_asset"),
};

}  // namespace
}  // namespace kvx::w32

int luaopen_w32(lua_State* L) {
    kvx::registry::set_hive_problem_reporter(kvx::w32::log_hive_problem);
    kvx::binding::open_library(L, "w32", kvx::w32::w32_functions);
    return 1;
}
