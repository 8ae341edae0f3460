// setopt's conversion of script values: each input is a run of operations on transfer objects
// (setopt with an option number and values of every kind a script can pass, copies, closes,
// transfers, collections), driven through the curl library against the libcurl stand-in
// beside this program (norvcurl.so), which reads everything it is handed as libcurl would
// and reads again at each transfer what libcurl keeps without copying. A wrong conversion or
// a list, text or buffer freed while libcurl holds it is a sanitizer report.
//
// Input: operations, each one byte of kind and its operands (see run_operation).
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libex/libraries.h"

namespace {

// The option numbers worth reaching often: the fixed table's classes, what the stand-in
// describes of each type, and numbers nothing knows.
const long interesting_options[] = {
    3,     13,    32,    60,    98,    213,   27,    41,    45,    10001, 10002, 10009,  10010, 10015,
    10018, 10023, 10024, 10029, 10037, 10057, 10095, 10103, 10131, 10187, 10203, 10230,  20011, 20012,
    20056, 20079, 20094, 20130, 20219, 30115, 30120, 30146, 40291, 40309, -3335, -68615, 12345, 0,
};
constexpr size_t option_count = sizeof interesting_options / sizeof interesting_options[0];

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    bool empty() const { return size == 0; }
    std::string bytes(size_t count) {
        count = count < size ? count : size;
        std::string out(reinterpret_cast<const char*>(data), count);
        data += count;
        size -= count;
        return out;
    }
    double number() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// The objects of the run live in the global table "objects" (1 .. 3), the functions a script
// would pass in "functions".
const char* const prelude = R"(
objects = {}
functions = {
  function(_, s) return #s end,
  function() return 0 end,
  function() error("callback fails") end,
  function(_, wanted) return string.rep("u", wanted or 0) end,
  function(_, wanted) return string.rep("u", (wanted or 0) + 1) end,
  function() return nil end,
  -- from inside a transfer: change, copy, close and run the objects, the running one too
  function(_, s)
    for i = 1, 3 do
      local o = objects[i]
      if o then
        pcall(o.setopt, o, 10002, "x")
        pcall(curl.new, o)
        pcall(o.perform, o)
        pcall(o.close, o)
      end
    end
    return type(s) == "string" and #s or 0
  end,
  function() collectgarbage("collect") return 5 end,
}
)";

// Pushes one script value of the kind the input chooses.
void push_value(lua_State* L, Input& in) {
    switch (in.byte() % 12) {
    case 0:
        lua_pushnil(L);
        break;
    case 1:
        lua_pushboolean(L, in.byte() & 1);
        break;
    case 2:
        lua_pushnumber(L, in.number());
        break;
    case 3:
        lua_pushnumber(L, static_cast<int8_t>(in.byte()));
        break;
    case 4: {
        const std::string text = in.bytes(in.byte() % 48);
        lua_pushlstring(L, text.data(), text.size());
        break;
    }
    case 5: {
        const int count = in.byte() % 5;
        lua_createtable(L, count, 0);
        for (int i = 1; i <= count; ++i) {
            const std::string text = in.bytes(in.byte() % 16);
            lua_pushlstring(L, text.data(), text.size());
            lua_rawseti(L, -2, i);
        }
        break;
    }
    case 6:  // a table holding something other than strings
        lua_createtable(L, 2, 0);
        lua_pushstring(L, "a");
        lua_rawseti(L, -2, 1);
        lua_newtable(L);
        lua_rawseti(L, -2, 2);
        break;
    case 7:
        lua_getglobal(L, "functions");
        lua_rawgeti(L, -1, 1 + in.byte() % 8);
        lua_remove(L, -2);
        break;
    case 8:
        lua_getglobal(L, "objects");
        lua_rawgeti(L, -1, 1 + in.byte() % 3);
        lua_remove(L, -2);
        break;
    case 9:
        lua_pushlightuserdata(L, &in);
        break;
    case 10:
        lua_getglobal(L, "io");
        lua_getfield(L, -1, "stdout");
        lua_remove(L, -2);
        break;
    default:
        lua_pushstring(L, "12.5");
        break;
    }
}

// Calls method on objects[slot] with the values the input gives; errors are expected.
void call_method(lua_State* L, const char* method, int slot, Input& in, int values) {
    lua_getglobal(L, "objects");
    lua_rawgeti(L, -1, slot);
    lua_remove(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, method);
    lua_insert(L, -2);
    for (int i = 0; i < values; ++i) {
        if (i == 0 && std::strcmp(method, "setopt") == 0) {
            const uint8_t choice = in.byte();
            if (choice < 0xF0) {
                lua_pushnumber(L, static_cast<lua_Number>(interesting_options[choice % option_count]));
            } else {
                lua_pushnumber(L, in.number());
            }
            continue;
        }
        push_value(L, in);
    }
    lua_pcall(L, values + 1, 0, 0);
    lua_settop(L, 0);
}

void run_operation(lua_State* L, Input& in) {
    const uint8_t kind = in.byte();
    const int slot = 1 + in.byte() % 3;
    switch (kind % 8) {
    case 0:
    case 1:
    case 2:  // setopt with an option and up to three values
        call_method(L, "setopt", slot, in, 1 + in.byte() % 4);
        break;
    case 3:
        call_method(L, "perform", slot, in, 0);
        break;
    case 4: {  // a new object, a copy of another, or a copy of something that is none
        lua_getglobal(L, "objects");
        lua_getglobal(L, "curl");
        lua_getfield(L, -1, "new");
        lua_remove(L, -2);
        const int arguments = in.byte() % 2;
        if (arguments) push_value(L, in);
        if (lua_pcall(L, arguments, 1, 0) == 0) lua_rawseti(L, -2, slot);
        lua_settop(L, 0);
        break;
    }
    case 5:
        call_method(L, "close", slot, in, 0);
        break;
    case 6:  // drop an object and collect
        lua_getglobal(L, "objects");
        lua_pushnil(L);
        lua_rawseti(L, -2, slot);
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        break;
    default:
        call_method(L, "getinfo", slot, in, 1);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_curl);
    if (lua_pcall(L, 0, 1, 0) != 0 || !lua_istable(L, -1)) {
        std::fprintf(stderr, "the curl library did not open with the stand-in beside the program\n");
        std::abort();
    }
    lua_setglobal(L, "curl");
    if (luaL_dostring(L, prelude) != 0) std::abort();
    Input in{data, size};
    while (!in.empty()) run_operation(L, in);
    lua_close(L);
    return 0;
}
