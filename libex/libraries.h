// Open functions of kvx's native script libraries; each registers one global table.
#pragma once
#include <lua.hpp>

int luaopen_log(lua_State* L);
