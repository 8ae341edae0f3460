// Open functions of kvx's native script libraries; each registers one global table.
#pragma once
#include <lua.hpp>

int luaopen_compression(lua_State* L);
