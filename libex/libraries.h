// Open functions of kvx's native script libraries; each registers one global table.
#pragma once
#include <lua.hpp>

int luaopen_pcsc(lua_State* L);
int luaopen_log(lua_State* L);
int luaopen_bin(lua_State* L);
int luaopen_der(lua_State* L);
int luaopen_p11(lua_State* L);
int luaopen_sm(lua_State* L);
int luaopen_w32(lua_State* L);
int luaopen_md(lua_State* L);
int luaopen_p11wrap(lua_State* L);
int luaopen_modules(lua_State* L);
int luaopen_bignum(lua_State* L);
int luaopen_compression(lua_State* L);
int luaopen_curl(lua_State* L);
