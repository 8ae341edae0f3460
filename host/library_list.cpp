/*
 * Fixes which libraries the host opens and in what order, as a table walked up to its null name,
 * with small wrappers where one entry must open two standard libraries or also publish a library
 * function as a global.
 */
#include "host/library_list.h"

#include "libex/libraries.h"

namespace kvx::host {

namespace {

// Lua 5.0 scripts expect os beside io, the global _TRACEBACK and the global loadlib.
int open_io_and_os(lua_State* L) {
    // Called through lua_call, not as a plain C function, because luaopen_io replaces the
    // environment of the function that is running.
    lua_pushcfunction(L, luaopen_io);
    lua_call(L, 0, 0);
    lua_pushcfunction(L, luaopen_os);
    lua_call(L, 0, 0);
    return 0;
}

int open_debug_with_traceback(lua_State* L) {
    lua_pushcfunction(L, luaopen_debug);
    lua_call(L, 0, 0);
    lua_getglobal(L, "debug");
    // setglobal pops the function and the pop below removes the debug table, so the stack ends as
    // it began.
    lua_getfield(L, -1, "traceback");
    lua_setglobal(L, "_TRACEBACK");
    lua_pop(L, 1);
    return 0;
}

// Opens the whole package library, so require and module become available here too.
int open_loadlib(lua_State* L) {
    lua_pushcfunction(L, luaopen_package);
    lua_call(L, 0, 0);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loadlib");
    lua_setglobal(L, "loadlib");
    lua_pop(L, 1);
    return 0;
}

}  // namespace

// The null name ends the walk, so new entries go above it.
const LibraryEntry library_list[] = {
    // clang-format off: one library a line, in their order
    {"base", luaopen_base},
    {"table", luaopen_table},
    {"io", open_io_and_os},
    {"string", luaopen_string},
    {"math", luaopen_math},
    {"debug", open_debug_with_traceback},
    {"loadlib", open_loadlib},
    {"pcsc", luaopen_pcsc},
    {"log", luaopen_log},
    {"bin", luaopen_bin},
    {"der", luaopen_der},
    {"p11", luaopen_p11},
    {"sm", luaopen_sm},
    {"w32", luaopen_w32},
    {"md", luaopen_md},
    {"p11wrap", luaopen_p11wrap},
    {"modules", luaopen_modules},
    {"bignum", luaopen_bignum},
    {"compression", luaopen_compression},
    {"curl", luaopen_curl},
    // clang-format on
    {nullptr, nullptr},
};

}  // namespace kvx::host
