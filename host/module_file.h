// Recognising and running a module file.
#pragma once
#include <lua.hpp>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace kvx::host {

inline constexpr char plain_marker[] = "ABCDEF1234567890";
inline constexpr size_t plain_marker_size = 16;

bool has_plain_marker(const char* data, size_t size);

// Opens a file and reads it to its end. A stream (FIFO, character device, process
// substitution, /dev/stdin) is read like a regular file, as cat would; opening a FIFO waits
// for its writer. The file is handed back still open, so that a module keeps its own file
// open while it runs; closed when it cannot be opened or read, or is a folder, a socket or a
// block device.
FileHandle read_module_file(const char* path, std::vector<char>& buffer);

// Calls the function on the top of the stack (no arguments, no results) under _TRACEBACK,
// with Ctrl-C turned into the script error "interrupted!". Returns the lua_pcall status.
int protected_call(lua_State* L);

// When status is not 0, prints the error on the top of the stack after the program name and
// pops it. Returns status.
int report_error(lua_State* L, int status);

// Loads a chunk under the module path as typed and runs it; prints any error.
void run_chunk(lua_State* L, const char* chunk, size_t size, const char* module_path);

// The program name errors are prefixed with ("lua" when argv[0] is missing or empty).
void set_program_name(const char* argv0);
const char* program_name();

}  // namespace kvx::host
