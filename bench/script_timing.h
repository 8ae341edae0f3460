// Timing of script calls for the benchmarks: kvx's side runs in a Lua state with the whole
// library list open, as a module finds it; Python peers run in their own process, timed by
// timeit the same way (best of several rounds, loop included on both sides).
#pragma once
#include <lua.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/library_list.h"

extern char** environ;

class ScriptBench {
public:
    ScriptBench() : L_(luaL_newstate()) {
        if (L_ == nullptr) throw std::runtime_error("no Lua state");
        for (const kvx::host::LibraryEntry* entry = kvx::host::library_list; entry->name != nullptr; ++entry) {
            lua_pushcfunction(L_, entry->open);
            lua_pushstring(L_, entry->name);
            lua_call(L_, 1, LUA_MULTRET);
            lua_settop(L_, 0);
        }
    }
    ~ScriptBench() { lua_close(L_); }
    ScriptBench(const ScriptBench&) = delete;
    ScriptBench& operator=(const ScriptBench&) = delete;

    // Runs Lua text once; its globals stay for later calls.
    void run(const std::string& code) {
        if (luaL_dostring(L_, code.c_str()) != 0) fail();
    }

    // Best seconds per execution of `statement` (Lua, seeing the locals of `setup`).
    double seconds_per_call(const std::string& setup, const std::string& statement, int rounds = 7) {
        std::string chunk = setup + "\nreturn function(n) for _ = 1, n do " + statement + " end end";
        if (luaL_loadstring(L_, chunk.c_str()) != 0 || lua_pcall(L_, 0, 1, 0) != 0) fail();
        int loop = lua_gettop(L_);
        auto time_calls = [&](long n) {
            lua_pushvalue(L_, loop);
            lua_pushnumber(L_, static_cast<lua_Number>(n));
            auto start = std::chrono::steady_clock::now();
            if (lua_pcall(L_, 1, 0, 0) != 0) fail();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        // Rounds of at least 50 ms, as timeit's autorange aims for 0.2 s.
        long n = 1;
        while (time_calls(n) < 0.05) n *= 2;
        double best = 1e30;
        for (int i = 0; i < rounds; ++i) best = std::min(best, time_calls(n) / static_cast<double>(n));
        lua_settop(L_, loop - 1);
        lua_gc(L_, LUA_GCCOLLECT, 0);
        return best;
    }

    lua_State* state() { return L_; }

private:
    [[noreturn]] void fail() {
        std::string message = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "error";
        throw std::runtime_error("script: " + message);
    }
    lua_State* L_;
};

// Standard output of a program run with the given arguments (no shell); throws when it fails.
inline std::string run_capture(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("peer failed: " + arguments[0] + " " + (arguments.size() > 2 ? arguments[2] : ""));
    }
    return out;
}

// The Debian interpreter, which has the packaged Cryptodome.
inline const char* python_program() {
    const char* chosen = std::getenv("KVX_BENCH_PYTHON");
    return chosen != nullptr ? chosen : "/usr/bin/python3";
}

// Best seconds per execution of `statement` after `setup`, both Python.
inline double python_seconds_per_call(const std::string& setup, const std::string& statement, int rounds = 7) {
    static const char driver[] =
        "import sys, timeit\n"
        "t = timeit.Timer(sys.argv[2], sys.argv[1])\n"
        "n, _ = t.autorange()\n"
        "print(min(t.repeat(int(sys.argv[3]), n)) / n)\n";
    std::string out = run_capture({python_program(), "-c", driver, setup, statement, std::to_string(rounds)});
    return std::strtod(out.c_str(), nullptr);
}

// One line of a comparison: both times and kvx's time as a multiple of the peer's.
inline void report_ratio(const char* what, double kvx_seconds, const char* peer, double peer_seconds) {
    std::printf("%-44s kvx %10.3f us  %s %10.3f us  ratio kvx/%s %.2f\n", what, kvx_seconds * 1e6, peer,
                peer_seconds * 1e6, peer, kvx_seconds / peer_seconds);
}
