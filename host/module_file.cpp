#include "host/module_file.h"

#include "host/chunk_loader.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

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

void set_program_name(const char* argv0) {
    g_program_name = (argv0 != nullptr && argv0[0] != '\0') ? argv0 : "lua";
}

const char* program_name() { return g_program_name; }

bool has_plain_marker(const char* data, size_t size) {
    return size >= plain_marker_size && std::memcmp(data, plain_marker, plain_marker_size) == 0;
}

namespace {

// Reads to the end of the file, as for a stream: a regular file's size is only a hint.
bool read_to_end(FILE* file, std::vector<char>& buffer, size_t size_hint) {
    constexpr size_t step = 64 * 1024;
    size_t used = 0;
    buffer.resize(size_hint + 1);  // the extra byte finds the end without a second read
    for (;;) {
        if (used == buffer.size()) buffer.resize(used + (used < step ? step : used));
        size_t n = fread(buffer.data() + used, 1, buffer.size() - used, file);
        used += n;
        if (used < buffer.size()) break;
    }
    buffer.resize(used);
    return !ferror(file);
}

}  // namespace

FilePtr read_module_file(const char* path, std::vector<char>& buffer) {
    FilePtr file(fopen(path, "rb"));
    struct stat info;
    if (!file || fstat(fileno(file.get()), &info) != 0) return nullptr;
    bool stream = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
    if (!S_ISREG(info.st_mode) && !stream) return nullptr;
    size_t size_hint = S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0;
    if (!read_to_end(file.get(), buffer, size_hint)) return nullptr;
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
