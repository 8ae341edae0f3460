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
// Set on the script's thread when the interruption is raised, for the exit status.
bool g_interrupted = false;

void interrupt_hook(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    g_interrupted = true;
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

bool find_plain_chunk(const char* data, size_t size, size_t* offset, int* first_line) {
    size_t start = 0;
    *first_line = 1;
    if (size >= 2 && data[0] == '#' && data[1] == '!') {
        const void* end = std::memchr(data, '\n', size);
        if (end == nullptr) return false;
        start = static_cast<const char*>(end) - data + 1;
        *first_line = 2;
    }
    if (!has_plain_marker(data + start, size - start)) return false;
    *offset = start + plain_marker_size;
    return true;
}

bool looks_like_text(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != '\v') return false;
        if (byte == 0x7F) return false;
    }
    return true;
}

FileHandle read_module_file(const char* path, std::vector<char>& buffer) {
    FileHandle file = open_for_reading(path);
    FileInfo info;
    if (!file.is_open() || !file_info(file.fd(), &info) || !(info.regular || info.stream)) return {};
    buffer.clear();
    if (!read_to_end(file.fd(), &buffer)) return {};
    return file;
}

int protected_call(lua_State* L, int results) {
    int base = lua_gettop(L);
    lua_pushstring(L, "_TRACEBACK");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, base);
    g_interrupt_state = L;
    g_interrupted = false;
    signal(SIGINT, on_sigint);
    int status = lua_pcall(L, 0, results, base);
    signal(SIGINT, SIG_DFL);
    lua_remove(L, base);
    return status;
}

int exit_status_of(int status) {
    if (status == 0) return exit_success;
    return g_interrupted ? exit_interrupted : exit_failure;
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

std::string module_chunk_name(const char* module_path) { return std::string("@") + module_path; }

int run_chunk(lua_State* L, const char* chunk, size_t size, const char* chunk_name, int first_line) {
    int status = load_chunk(L, chunk, size, chunk_name, first_line);
    if (status != 0) {
        report_error(L, status);
        return exit_failure;
    }
    status = protected_call(L);
    report_error(L, status);
    return exit_status_of(status);
}

}  // namespace kvx::host
