#include "libex/binding.h"

#include <cmath>
#include <cstdio>

namespace kvx::binding {
namespace {

// The registry key of the stored memory message.
const char memory_message_key = 0;

}  // namespace

void prepare_state(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&memory_message_key));
    lua_pushliteral(L, "not enough memory");
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void push_memory_message(lua_State* L) {
    // The stack is dropped first: the error needs one free slot, and nothing on it matters now.
    lua_settop(L, 0);
    lua_pushlightuserdata(L, const_cast<char*>(&memory_message_key));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushliteral(L, "not enough memory");
    }
}

void set_functions(lua_State* L, const Function* functions, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        lua_pushcfunction(L, functions[i].code());
        lua_setfield(L, -2, functions[i].name());
    }
}

void open_library(lua_State* L, const char* name, const Function* functions, size_t count, size_t other_fields) {
    prepare_state(L);
    // What luaL_register does, with the table made at its final size: growing a table of
    // hundreds of names rehashes it again and again, a cost every start of kvx pays.
    luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
    lua_getfield(L, -1, name);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        if (luaL_findtable(L, LUA_GLOBALSINDEX, name, static_cast<int>(count + other_fields)) != nullptr)
            luaL_error(L, "name conflict for module " LUA_QS, name);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, name);
    }
    lua_remove(L, -2);
    set_functions(L, functions, count);
}

void define_class(lua_State* L, const char* name, const Function* functions, size_t count) {
    prepare_state(L);
    luaL_newmetatable(L, name);
    bool own_index = false;
    for (size_t i = 0; i < count; ++i) own_index = own_index || std::string_view(functions[i].name()) == "__index";
    if (!own_index) {
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
    }
    set_functions(L, functions, count);
}

// ---- Numbers

uint64_t wrap_u64(lua_Number number) {
    if (!std::isfinite(number)) return 0;
    constexpr lua_Number two63 = 9223372036854775808.0;
    constexpr lua_Number two64 = 18446744073709551616.0;
    lua_Number r = std::fmod(std::trunc(number), two64);  // exact, in (-2^64, 2^64)
    if (r < -two63) r += two64;                           // exact too
    // Negatives wrap as two's complement: -1 gives all bits set.
    if (r < 0) return static_cast<uint64_t>(static_cast<int64_t>(r));
    return static_cast<uint64_t>(r);
}

uint32_t wrap_u32(lua_Number number) { return static_cast<uint32_t>(wrap_u64(number)); }

uint32_t check_u32(lua_State* L, int index) { return wrap_u32(luaL_checknumber(L, index)); }
int32_t check_i32(lua_State* L, int index) { return static_cast<int32_t>(check_u32(L, index)); }
unsigned long check_ck_ulong(lua_State* L, int index) {
    static_assert(sizeof(unsigned long) == sizeof(uint64_t), "CK_ULONG is 64 bits on this platform");
    return wrap_u64(luaL_checknumber(L, index));
}
unsigned long check_dword(lua_State* L, int index) {
    const lua_Number number = luaL_checknumber(L, index);
    // Not wrapped: a PC/SC argument out of range is a script's mistake (NaN included).
    if (!(number >= 0 && number < 4294967296.0)) luaL_argerror(L, index, "out of DWORD range");
    return static_cast<unsigned long>(number);
}
unsigned long opt_ck_ulong(lua_State* L, int index, unsigned long fallback) {
    return lua_isnoneornil(L, index) ? fallback : check_ck_ulong(L, index);
}
unsigned long opt_dword(lua_State* L, int index, unsigned long fallback) {
    return lua_isnoneornil(L, index) ? fallback : check_dword(L, index);
}

int64_t clamp_integer(lua_Number number, int64_t low, int64_t high, int64_t if_nan) {
    if (std::isnan(number)) return if_nan;
    const lua_Number whole = std::trunc(number);
    if (whole <= static_cast<lua_Number>(low)) return low;
    if (whole >= static_cast<lua_Number>(high)) return high;
    return static_cast<int64_t>(whole);
}

int64_t range_integer(lua_State* L, lua_Number number, int64_t low, int64_t high, const char* message) {
    const lua_Number whole = std::trunc(number);
    if (!(whole >= static_cast<lua_Number>(low) && whole <= static_cast<lua_Number>(high))) raise(L, message);
    // high may not be exact as a double: clamp after the conversion too.
    if (whole >= 9223372036854775807.0) return high;
    const auto value = static_cast<int64_t>(whole);
    if (value < low || value > high) raise(L, message);
    return value;
}

int64_t check_integer_in(lua_State* L, int index, int64_t low, int64_t high, const char* message) {
    return range_integer(L, luaL_checknumber(L, index), low, high, message);
}

size_t check_size(lua_State* L, int index, const char* message) {
    return static_cast<size_t>(check_integer_in(L, index, 0, int64_t{1} << 53, message));
}

size_t opt_size(lua_State* L, int index, size_t fallback, const char* message) {
    return lua_isnoneornil(L, index) ? fallback : check_size(L, index, message);
}

// ---- Raising

void raise(lua_State* L, std::string_view message) {
    lua_pushlstring(L, message.data(), message.size());
    lua_error(L);
    throw std::logic_error("unreachable");  // lua_error never returns
}

std::string format_message(const char* format, std::initializer_list<LogArg> args) {
    std::string out;
    const LogArg* next = args.begin();
    for (const char* c = format; *c; ++c) {
        if (c[0] != '%' || c[1] == '\0') {
            out += *c;
            continue;
        }
        const char conversion = *++c;
        const LogArg* arg = next != args.end() ? next++ : nullptr;
        switch (conversion) {
        case 'd':
            out += arg == nullptr     ? "0"
                   : arg->is_signed() ? std::to_string(arg->as_signed())
                                      : std::to_string(arg->as_unsigned());
            break;
        case 'x': {
            char digits[24];
            std::snprintf(digits, sizeof digits, "0x%llx",
                          static_cast<unsigned long long>(arg != nullptr ? arg->as_unsigned() : 0));
            out += digits;
            break;
        }
        case 's': {
            const auto* text = arg != nullptr ? static_cast<const char*>(arg->pointer()) : nullptr;
            out += text != nullptr ? text : "(null)";
            break;
        }
        default:
            if (arg != nullptr) --next;
            if (conversion != '%') out += '%';
            out += conversion;
            break;
        }
    }
    return out;
}

void raise_formatted(lua_State* L, const char* format, std::initializer_list<LogArg> args) {
    raise(L, format_message(format, args));
}

// ---- Results

int push_pcsc_result(lua_State* L, long result) {
    if (result == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    lua_pushnumber(L, static_cast<int32_t>(static_cast<uint32_t>(result)));
    return 2;
}

int push_ck_rv(lua_State* L, unsigned long rv) {
    lua_pushnumber(L, static_cast<lua_Number>(rv));
    return 1;
}

int push_curl_failure(lua_State* L, const char* text, long code) {
    lua_pushnil(L);
    lua_pushstring(L, text);
    lua_pushnumber(L, static_cast<lua_Number>(code));
    return 3;
}

bool has_metatable(lua_State* L, int index, const char* name) {
    if (!lua_getmetatable(L, index)) return false;
    luaL_getmetatable(L, name);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

}  // namespace kvx::binding
