// Builds a Lua table from the input (keys: integers, fractions, huge and negative numbers,
// strings, booleans; values: strings, numbers, booleans, tables) and reads it as a PKCS#11
// attribute template: every number-keyed entry and nothing else becomes one attribute, in the
// table's order, its type the key's 64-bit wrap, its value the string's own bytes, a number's
// text or nothing; after a full collection the values still hold those bytes.
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libex/binding.h"
#include "libex/p11_template.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    double number() {
        switch (byte() % 6) {
        case 0:
            return byte();
        case 1:
            return -static_cast<double>(byte()) - 1;
        case 2:
            return byte() + 0.5;
        case 3:
            return std::ldexp(1.0 + byte(), 54 + byte() % 16);  // past 2^64 and beyond
        case 4:
            return -std::ldexp(1.0 + byte(), 40 + byte() % 30);
        default: {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return std::isnan(value) ? 0.0 : value;  // NaN is no table key
        }
        }
    }
    std::string text() {
        size_t length = byte() % 40;
        std::string out;
        while (length-- > 0 && !empty()) out += static_cast<char>(byte());
        return out;
    }
};

// Pushes a key (never nil or NaN) and a value (never nil).
void push_entry(lua_State* L, Input* in) {
    const uint8_t kinds = in->byte();
    switch (kinds % 4) {
    case 0:
    case 1:
        lua_pushnumber(L, in->number());
        break;
    case 2: {
        std::string key = in->text();
        lua_pushlstring(L, key.data(), key.size());
        break;
    }
    default:
        lua_pushboolean(L, kinds & 0x10);
        break;
    }
    switch ((kinds >> 2) % 4) {
    case 0: {
        std::string value = in->text();
        lua_pushlstring(L, value.data(), value.size());
        break;
    }
    case 1:
        lua_pushnumber(L, in->number());
        break;
    case 2:
        lua_pushboolean(L, kinds & 0x40);
        break;
    default:
        lua_newtable(L);
        break;
    }
}

struct Expected {
    CK_ATTRIBUTE_TYPE type;
    int value_type;
    bool has_value;
    std::string bytes;
};

int run(lua_State* L) {
    auto* in = static_cast<Input*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_newtable(L);
    for (int entries = 0; !in->empty() && entries < 400; ++entries) {
        push_entry(L, in);
        lua_settable(L, 1);
    }
    // What the template must hold, from a traversal of our own.
    std::vector<Expected> expected;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER) {
            Expected e{kvx::binding::wrap_u64(lua_tonumber(L, -2)), lua_type(L, -1), false, {}};
            if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
                lua_pushvalue(L, -1);
                size_t size = 0;
                const char* text = lua_tolstring(L, -1, &size);
                e.has_value = true;
                e.bytes.assign(text, size);
                lua_pop(L, 1);
            }
            expected.push_back(std::move(e));
        }
        lua_pop(L, 1);
    }
    const int top = lua_gettop(L);
    kvx::p11::AttributeArray attributes;
    kvx::p11::template_from_table(L, 1, &attributes);
    require(lua_gettop(L) == top + 1);
    require(lua_type(L, 1) == LUA_TTABLE);
    lua_gc(L, LUA_GCCOLLECT, 0);
    require(attributes.size() == expected.size());
    require((attributes.data_or_null() == nullptr) == expected.empty());
    for (size_t i = 0; i < expected.size(); ++i) {
        const CK_ATTRIBUTE& a = attributes.data()[i];
        require(a.type == expected[i].type);
        if (!expected[i].has_value) {
            require(a.pValue == nullptr && a.ulValueLen == 0);
        } else {
            require(a.ulValueLen == expected[i].bytes.size());
            require(a.ulValueLen == 0 || std::memcmp(a.pValue, expected[i].bytes.data(), a.ulValueLen) == 0);
        }
    }
    // The table still holds its numbers: the conversion worked on copies.
    size_t index = 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER) require(lua_type(L, -1) == expected[index++].value_type);
        lua_pop(L, 1);
    }
    require(index == expected.size());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lua_State* L = luaL_newstate();
    Input in{data, size};
    lua_settop(L, 0);
    lua_pushcfunction(L, run);
    lua_pushlightuserdata(L, &in);
    require(lua_pcall(L, 1, 0, 0) == 0);
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
