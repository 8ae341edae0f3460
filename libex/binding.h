// Idioms every script library's binding repeats. Lua is built as C++ here: lua_error and the
// luaL_check* errors are C++ exceptions, so destructors run while an error unwinds.
#pragma once
#include <lua.hpp>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace binding {

// A binary string argument with its length (zero bytes included); numbers are converted.
inline std::string_view check_bytes(lua_State* L, int index) {
    size_t size = 0;
    const char* data = luaL_checklstring(L, index, &size);
    return std::string_view(data, size);
}

// An optional binary string: none or nil gives an empty view and sets *present to false.
inline std::string_view opt_bytes(lua_State* L, int index, bool* present = nullptr) {
    if (lua_isnoneornil(L, index)) {
        if (present) *present = false;
        return {};
    }
    if (present) *present = true;
    return check_bytes(L, index);
}

// A flag: absent, nil and false are false, anything else true.
inline bool opt_flag(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

inline void push_bytes(lua_State* L, const void* data, size_t size) {
    lua_pushlstring(L, static_cast<const char*>(data), size);
}
inline void push_bytes(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

// Raises a script error whose message is exactly the text (no position prefix).
[[noreturn]] inline void raise(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    lua_error(L);
    throw std::logic_error("unreachable");  // lua_error never returns
}
[[noreturn]] inline void raise(lua_State* L, const std::string& message) {
    lua_pushlstring(L, message.data(), message.size());
    lua_error(L);
    throw std::logic_error("unreachable");
}

// The full userdata at index when it has the named metatable and holds at least a T, else
// nullptr. The size matters: debug.setmetatable can hand the metatable to any userdata, and a
// newproxy() has none of the bytes a T needs.
template <typename T>
T* to_userdata(lua_State* L, int index, const char* type_name) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) < sizeof(T)) return nullptr;
    if (!lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, type_name);
    bool ours = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return ours ? static_cast<T*>(lua_touserdata(L, index)) : nullptr;
}

// Wraps a library function so that a C++ exception leaving it becomes a script error with
// its message instead of an anonymous error inside the interpreter. Lua's own errors are not
// std::exception objects and pass through untouched.
template <lua_CFunction F>
int guarded(lua_State* L) {
    std::string message;
    try {
        return F(L);
    } catch (const std::bad_alloc&) {
        message = "not enough memory";
    } catch (const std::exception& e) {
        message = e.what();
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

}  // namespace binding
