// The host's Lua state and the loading of module chunks into it.
#pragma once
#include <lua.hpp>

#include <cstddef>

namespace kvx::host {

// A state like luaL_newstate's, whose allocator can bound single allocations while a
// precompiled chunk loads. Null when memory is exhausted. Close it with close_host_state.
lua_State* new_host_state();
void close_host_state(lua_State* L);

// luaL_loadbuffer, except that a precompiled chunk whose size fields ask for more memory than
// a chunk of this size can need fails at once, with the loader's own "unexpected end" error,
// instead of allocating without bound first. Source text loads as usual; first_line is the
// line of its file it starts on, so that messages count the file's own lines.
int load_chunk(lua_State* L, const char* chunk, size_t size, const char* name, int first_line = 1);

}  // namespace kvx::host
