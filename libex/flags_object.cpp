#include "libex/flags_object.h"

#include <cstdio>
#include <string_view>

#include "libex/binding.h"

namespace kvx::binding {
namespace {

constexpr Class<uint32_t> flags_class{flags_type_name};

void push_hex(lua_State* L, const char* format, uint32_t value) {
    char text[24];
    int n = std::snprintf(text, sizeof text, format, static_cast<unsigned long>(value));
    lua_pushlstring(L, text, static_cast<size_t>(n));
}

int flags_tostring(lua_State* L) {
    push_hex(L, "flags(0x%08lX)", check_flags(L, 1));
    return 1;
}

int flags_or(lua_State* L) {
    push_flags(L, check_flags(L, 1) | check_flags(L, 2));
    return 1;
}

int flags_and(lua_State* L) {
    push_flags(L, check_flags(L, 1) & check_flags(L, 2));
    return 1;
}

int flags_and_not(lua_State* L) {
    push_flags(L, check_flags(L, 1) & ~check_flags(L, 2));
    return 1;
}

int flags_xor(lua_State* L) {
    push_flags(L, check_flags(L, 1) ^ check_flags(L, 2));
    return 1;
}

int flags_not(lua_State* L) {
    push_flags(L, ~check_flags(L, 1));
    return 1;
}

int flags_eq(lua_State* L) {
    lua_pushboolean(L, check_flags(L, 1) == check_flags(L, 2));
    return 1;
}

int flags_property(lua_State* L) {
    uint32_t value = check_flags(L, 1);
    switch (lua_type(L, 2)) {
    case LUA_TSTRING: {
        std::string_view key = check_bytes(L, 2);
        if (key == "asbool") {
            lua_pushboolean(L, value != 0);
        } else if (key == "asnumber") {
            lua_pushnumber(L, static_cast<lua_Number>(value));
        } else if (key == "ashex") {
            push_hex(L, "%08lX", value);
        } else {
            luaL_argerror(L, 2, "bad property!");
        }
        return 1;
    }
    case LUA_TNUMBER:
        return luaL_argerror(L, 2, "bad property!");
    default: {
        uint32_t mask = check_flags(L, 2);
        lua_pushboolean(L, (mask & value) == mask);
        return 1;
    }
    }
}

const Function flags_metamethods[] = {
    function<flags_tostring>("__tostring"),
    function<flags_or>("__add"),
    function<flags_and>("__mul"),
    function<flags_and_not>("__sub"),
    function<flags_xor>("__pow"),
    function<flags_not>("__unm"),
    function<flags_eq>("__eq"),
    function<flags_property>("__index"),
};

}  // namespace

void push_flags_metatable(lua_State* L) {
    if (luaL_newmetatable(L, flags_type_name)) {
        prepare_state(L);
        set_functions(L, flags_metamethods);
    }
}

void push_flags(lua_State* L, uint32_t value) {
    push_flags_metatable(L);
    lua_pop(L, 1);
    *new_object(L, flags_class) = value;
}

const uint32_t* to_flags(lua_State* L, int index) { return to_object(L, index, flags_class); }

// An operand of a flags operator or property: anything but a flags object is a bad argument.
uint32_t check_flags(lua_State* L, int index) { return *check_object(L, index, flags_class, "bad flags"); }

}  // namespace kvx::binding
