/*
 * Turns the command line into one run of the interpreter and its outcome into an exit status.
 * kvx_main creates the state and enters startup through lua_cpcall, so a Lua error raised while
 * the libraries open or a command is handled comes back as a status. Inside, the libraries open
 * first, then the first word selects the form to run. That form's exit status travels back in the
 * StartupRecord on kvx_main's stack, because lua_cpcall discards whatever the called function
 * returns.
 */
#include "host/host.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crypto/build_description.h"
#include "host/chunk_loader.h"
#include "host/interactive.h"
#include "host/library_list.h"
#include "host/module_file.h"
#include "host/sealed_module.h"
#include "platform/file_size_signal.h"

namespace kvx::host {

namespace {

// lua_cpcall hands over a single pointer, so the arguments and the result share this record.
// exit_status counts only when lua_cpcall itself returned 0.
struct StartupRecord {
    int argc;
    char** argv;
    int exit_status;
};

void open_libraries(lua_State* L) {
    // Everything the libraries register lives until the state closes: collecting while they
    // open only costs start-up time (as the stand-alone interpreter does it).
    lua_gc(L, LUA_GCSTOP, 0);
    for (const LibraryEntry* entry = library_list; entry->name != nullptr; ++entry) {
        lua_pushcfunction(L, entry->open);
        lua_pushstring(L, entry->name);
        lua_call(L, 1, LUA_MULTRET);
        // LUA_MULTRET lets an opener leave any number of results; this drops them all, along with
        // anything the caller had on the stack.
        lua_settop(L, 0);
    }
    lua_gc(L, LUA_GCRESTART, 0);
}

// __argv holds the words from argv[first] on, the first under key 1.
void set_argv_table(lua_State* L, int argc, char** argv, int first) {
    // Made even when no words follow, so a script finds an empty table rather than nil.
    lua_newtable(L);
    for (int i = first; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        // With first 2, argv[2] goes under key 1 and argv[3] under key 2. The table lies just
        // below the pushed string, hence -2.
        lua_rawseti(L, -2, i - first + 1);
    }
    lua_setglobal(L, "__argv");
}

int run_module_file(lua_State* L, const char* path) {
    std::vector<char> buffer;
    // "-" is standard input, as for the interpreters kvx's users know.
    const bool standard_input = std::strcmp(path, "-") == 0;
    FileHandle file = read_module_file(standard_input ? "/dev/stdin" : path, buffer);
    if (!file.is_open()) {
        fprintf(stderr, "Error: file not found: %s\n", path);
        return exit_failure;
    }
    size_t offset = 0;
    int first_line = 1;
    // The plain form is tried before the sealed one. Only the bytes from offset on are run, and
    // first_line tells the loader which line of the file they start on.
    if (find_plain_chunk(buffer.data(), buffer.size(), &offset, &first_line)) {
        const std::string name = standard_input ? "=stdin" : module_chunk_name(path);
        return run_chunk(L, buffer.data() + offset, buffer.size() - offset, name.c_str(), first_line);
    }
    if (has_sealed_header(buffer.data(), buffer.size()))
        return run_sealed_module(L, buffer.data(), buffer.size(), path);
    fprintf(stderr, "Error: file format not recognized: %s\n", path);
    if (looks_like_text(buffer.data(), buffer.size()))
        fprintf(stderr, "(a module begins with the line %s)\n", plain_marker);
    return exit_failure;
}

// A problem needs its word as well, since both go to %s; with neither, only the usage text is
// printed.
int usage(const char* problem = nullptr, const char* word = nullptr) {
    if (problem != nullptr) fprintf(stderr, "%s: %s %s\n", program_name(), problem, word);
    fprintf(stderr, "usage: %s MODULE.kvx\nTry '%s --help' for more information.\n\n", program_name(), program_name());
    return exit_usage;
}

int help() {
    const char* name = program_name();
    printf(
        "usage: %s MODULE [ARG ...]      run a module; the ARGs are in the table __argv\n"
        "       %s -s FILE               seal the Lua file FILE into FILE.enc\n"
        "       %s -e CHUNK [ARG ...]    run the Lua text CHUNK\n"
        "       %s -i [ARG ...]          an interactive session (one statement a line)\n"
        "       %s --version             the version and the build's settings\n"
        "       %s --help                this text\n"
        "A MODULE of - is standard input; -- ends the options.\n"
        "\n"
        "Environment:\n"
        "  TEMP (else TMPDIR), LOCALAPPDATA, SystemDrive\n"
        "                             where the diagnostics log's folder nvlog is looked for\n"
        "  USE_CLEARTEXT_LOG          the build's switch value writes the log unenciphered\n"
        "  QXCACHE_PATH               the card-data cache in files below this folder\n"
        "  QXCACHE_PERMANENT          set: cached entries never expire\n"
        "  KVX_REGISTRY_ROOT          the folder of both registry hives (else XDG_CONFIG_HOME, HOME)\n"
        "  LD_LIBRARY_PATH            the loader's search for libraries loaded by name\n"
        "  KVX_SIMREADER_CARD         the card description of the simulated reader (kvx-sim)\n"
        "  IS_NORVIA_AUTOIMPORTER     lets the update launcher run\n"
        "\n"
        "Exit status: 0 when the module ran to its end, its os.exit(n), 1 when it failed,\n"
        "2 for a usage error, 130 when interrupted. See man kvx.\n",
        name, name, name, name, name, name);
    // Output to a file or pipe may still be buffered, and a failed write may show only at this
    // flush; the exit status then reports it.
    return fflush(stdout) == 0 ? exit_success : exit_failure;
}

int version() {
    printf("kvx %s\n%s", build_version().c_str(), build_settings_description().c_str());
    return fflush(stdout) == 0 ? exit_success : exit_failure;
}

int run_command_chunk(lua_State* L, const char* chunk) {
    // The leading '=' makes Lua show the rest of the name as it stands, so messages begin with
    // "(command line):1:".
    return run_chunk(L, chunk, std::strlen(chunk), "=(command line)");
}

// The first word decides the form; a word that begins with '-' is an option up to "--".
int run_command(lua_State* L, int argc, char** argv) {
    if (argc < 2) return usage();
    const char* word = argv[1];
    int module = 1;
    if (std::strcmp(word, "-s") == 0) {
        if (argc < 3) return usage();
        // A build step that seals modules must see the failure.
        return seal_module_file(argv[2]) ? exit_success : exit_failure;
    }
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) return help();
    if (std::strcmp(word, "--version") == 0) return version();
    if (std::strcmp(word, "-e") == 0) {
        if (argc < 3) return usage("missing chunk after", word);
        // argv[2] is the chunk itself, so its arguments start at index 3: "-e CHUNK a" puts "a"
        // under key 1.
        set_argv_table(L, argc, argv, 3);
        return run_command_chunk(L, argv[2]);
    }
    if (std::strcmp(word, "-i") == 0) {
        set_argv_table(L, argc, argv, 2);
        return run_interactive(L);
    }
    // After "--" the next word is the module even if it begins with '-'. A lone "-" is no option
    // either: the length test below lets it through as standard input.
    if (std::strcmp(word, "--") == 0) {
        if (argc < 3) return usage();
        module = 2;
    } else if (word[0] == '-' && word[1] != '\0') {
        return usage("unknown option", word);
    }
    set_argv_table(L, argc, argv, module + 1);
    return run_module_file(L, argv[module]);
}

int startup_body(lua_State* L) {
    // Must be read before open_libraries, which clears this stack and the pointer with it.
    auto* record = static_cast<StartupRecord*>(lua_touserdata(L, 1));
    // Set ahead of the command, whose usage and help texts print the name.
    set_program_name(record->argc > 0 ? record->argv[0] : nullptr);
    open_libraries(L);
    record->exit_status = run_command(L, record->argc, record->argv);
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
    // Raised only after the handlers are left, so the exception object is already destroyed when
    // lua_error jumps away. The message survives because Lua keeps its own copy.
    return lua_error(L);
}

}  // namespace

int kvx_main(int argc, char** argv) {
    // A log record or a sealed file that meets the file-size limit is lost or removed, and
    // the module goes on.
    survive_file_size_limit();
    lua_State* L = new_host_state();
    if (L == nullptr) {
        // startup has not run, so the program name is not set yet and argv[0] is used directly, if
        // there is one.
        if (argc > 0 && argv[0] != nullptr) fprintf(stderr, "%s: ", argv[0]);
        fprintf(stderr, "%s\n", "cannot create state: not enough memory");
        return 1;
    }
    StartupRecord record{argc, argv, exit_success};
    int status = lua_cpcall(L, startup, &record);
    // The error message is on the state's stack, so it has to be reported before the state closes.
    report_error(L, status);
    close_host_state(L);
    // After a Lua error the record may still hold its initial exit_success, so status is tested
    // first.
    return status != 0 ? exit_failure : record.exit_status;
}

}  // namespace kvx::host
