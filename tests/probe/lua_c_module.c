/* A C module as a script loads it with loadlib: built against the Lua headers only, so every
   Lua function it calls must come from the kvx that loads it. */
#include <lua.h>
#include <lauxlib.h>

static int twice(lua_State* L) {
    lua_pushnumber(L, 2 * luaL_checknumber(L, 1));
    return 1;
}

static int fail(lua_State* L) { return luaL_error(L, "failed in C with %d", 7); }

static const luaL_Reg functions[] = {{"twice", twice}, {"fail", fail}, {0, 0}};

int luaopen_c_module(lua_State* L) {
    luaL_register(L, "c_module", functions);
    return 1;
}
