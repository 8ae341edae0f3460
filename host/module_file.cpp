#include "host/module_file.h"

#include "host/chunk_loader.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kvx::host {

namespace {

const char* g_program_name = "lua";
// The one process-wide pointer the interrupt handler needs.
lua_State* g_interrupt_state = nullptr;

void interrupt_hook(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted!");
}

void on_sigint(int) {
    signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process at once
    if (g_interrupt_state != nullptr)
        lua_sethook(g_interrupt_state, interrupt_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

}  // namespace

void set_program_name(const char* argv0) { g_program_name = (argv0 != nullptr && argv0[0] != '\0') ? argv0 : "lua"; }

const char* program_name() { return g_program_name; }

bool has_plain_marker(const char* data, size_t size) {
    return size >= plain_marker_size && std::memcmp(data, plain_marker, plain_marker_size) == 0;
}

FileHandle read_module_file(const char* path, std::vector<char>& buffer) {
    FileHandle file = open_for_reading(path);
    FileInfo info;
    if (!file.is_open() || !file_info(file.fd(), &info) || !(info.regular || info.stream)) return {};
    buffer.clear();
    if (!read_to_end(file.fd(), &buffer)) return {};
    return file;
}

int protected_call(lua_State* L) {
    int base = lua_gettop(L);
    lua_pushstring(L, "_TRACEBACK");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, base);
    g_interrupt_state = L;
    signal(SIGINT, on_sigint);
    int status = lua_pcall(L, 0, 0, base);
    signal(SIGINT, SIG_DFL);
    lua_remove(L, base);
    return status;
}

int report_error(lua_State* L, int status) {
    if (status != 0) {
        size_t length = 0;
        const char* message = lua_tolstring(L, -1, &length);
        if (message == nullptr) {
            message = "(error with no message)";
            length = std::strlen(message);
        }
        // By its length: a message may hold zero bytes, and the traceback follows them.
        fprintf(stderr, "%s: ", g_program_name);
        fwrite(message, 1, length, stderr);
        fputc('\n', stderr);
        fflush(stderr);
        lua_pop(L, 1);
    }
    return status;
}

void run_chunk(lua_State* L, const char* chunk, size_t size, const char* module_path) {
    int status = load_chunk(L, chunk, size, module_path);
    if (status == 0) status = protected_call(L);
    report_error(L, status);
}

}  // namespace kvx::host
