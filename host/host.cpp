#include "host/host.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "host/chunk_loader.h"
#include "host/library_list.h"
#include "host/module_file.h"
#include "host/sealed_module.h"
#include "platform/file_size_signal.h"

namespace kvx::host {

namespace {

struct StartupRecord {
    int argc;
    char** argv;
};

void open_libraries(lua_State* L) {
    // Everything the libraries register lives until the state closes: collecting while they
    // open only costs start-up time (as the stand-alone interpreter does it).
    lua_gc(L, LUA_GCSTOP, 0);
    for (const LibraryEntry* entry = library_list; entry->name != nullptr; ++entry) {
        lua_pushcfunction(L, entry->open);
        lua_pushstring(L, entry->name);
        lua_call(L, 1, LUA_MULTRET);
        lua_settop(L, 0);
    }
    lua_gc(L, LUA_GCRESTART, 0);
}

void set_argv_table(lua_State* L, int argc, char** argv) {
    lua_newtable(L);
    for (int i = 2; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "__argv");
}

void run_module_file(lua_State* L, const char* path) {
    std::vector<char> buffer;
    FileHandle file = read_module_file(path, buffer);
    if (!file.is_open()) {
        fprintf(stderr, "Error: file not found: %s\n", path);
        return;
    }
    if (has_plain_marker(buffer.data(), buffer.size())) {
        run_chunk(L, buffer.data() + plain_marker_size, buffer.size() - plain_marker_size, path);
    } else if (has_sealed_header(buffer.data(), buffer.size())) {
        run_sealed_module(L, buffer.data(), buffer.size(), path);
    } else {
        fprintf(stderr, "Error: file format not recognized: %s\n", path);
    }
}

int startup_body(lua_State* L) {
    auto* record = static_cast<StartupRecord*>(lua_touserdata(L, 1));
    set_program_name(record->argc > 0 ? record->argv[0] : nullptr);
    open_libraries(L);
    if (record->argc < 2) {
        fprintf(stderr, "usage: %s MODULE.kvx\n\n", program_name());
        return 0;
    }
    if (std::strcmp(record->argv[1], "-s") == 0) {
        if (record->argc < 3) {
            fprintf(stderr, "usage: %s MODULE.kvx\n\n", program_name());
            return 0;
        }
        // A build step that seals modules must see the failure.
        exit(seal_module_file(record->argv[2]) ? 0 : 1);
    }
    set_argv_table(L, record->argc, record->argv);
    run_module_file(L, record->argv[1]);
    return 0;
}

// A C++ exception must not reach lua_cpcall: the interpreter would swallow its message.
int startup(lua_State* L) {
    try {
        return startup_body(L);
    } catch (const std::bad_alloc&) {
        lua_pushliteral(L, "not enough memory");
    } catch (const std::exception& e) {
        lua_pushstring(L, e.what());
    }
    return lua_error(L);
}

}  // namespace

int kvx_main(int argc, char** argv) {
    // A log record or a sealed file that meets the file-size limit is lost or removed, and
    // the module goes on.
    survive_file_size_limit();
    lua_State* L = new_host_state();
    if (L == nullptr) {
        if (argc > 0 && argv[0] != nullptr) fprintf(stderr, "%s: ", argv[0]);
        fprintf(stderr, "%s\n", "cannot create state: not enough memory");
        return 1;
    }
    StartupRecord record{argc, argv};
    int status = lua_cpcall(L, startup, &record);
    report_error(L, status);
    close_host_state(L);
    return status != 0 ? 1 : 0;
}

}  // namespace kvx::host
