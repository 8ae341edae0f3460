// Recognising and running a module file.
#pragma once
#include <lua.hpp>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kvx::host {

inline constexpr char plain_marker[] = "ABCDEF1234567890";
inline constexpr size_t plain_marker_size = 16;

// Exit statuses of the command.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_interrupted = 130;  // as a shell reports a command ended by SIGINT

bool has_plain_marker(const char* data, size_t size);

// Where the chunk of a plain module starts: after the marker, which stands at the start of
// the file or, behind a "#!" line, at the start of the second line. first_line is the file's
// line the chunk starts on. False when the file is not a plain module.
bool find_plain_chunk(const char* data, size_t size, size_t* offset, int* first_line);

// True when the file reads as text (no control bytes but white space): a script that lacks
// the marker, rather than some other file.
bool looks_like_text(const char* data, size_t size);

// Opens a file and reads it to its end. A stream (FIFO, character device, process
// substitution, /dev/stdin) is read like a regular file, as cat would; opening a FIFO waits
// for its writer. The file is handed back still open, so that a module keeps its own file
// open while it runs; closed when it cannot be opened or read, or is a folder, a socket or a
// block device.
FileHandle read_module_file(const char* path, std::vector<char>& buffer);

// Calls the function on the top of the stack (no arguments) under _TRACEBACK, with Ctrl-C
// turned into the script error "interrupted!", leaving results (LUA_MULTRET: all) in its
// place. Returns the lua_pcall status.
int protected_call(lua_State* L, int results = 0);

// The command's exit status for a lua_pcall status of the last protected_call.
int exit_status_of(int status);

// When status is not 0, prints the error on the top of the stack after the program name and
// pops it. Returns status.
int report_error(lua_State* L, int status);

// The chunk name of a module file: the path as typed, so that messages read "PATH:LINE:".
std::string module_chunk_name(const char* module_path);

// Loads a chunk and runs it; prints any error. Returns the command's exit status.
int run_chunk(lua_State* L, const char* chunk, size_t size, const char* chunk_name, int first_line = 1);

// The program name errors are prefixed with ("lua" when argv[0] is missing or empty).
void set_program_name(const char* argv0);
const char* program_name();

}  // namespace kvx::host
