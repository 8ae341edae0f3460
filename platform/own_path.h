// The program's own paths: where kvx's code lives and the folder beside it.
#pragma once
#include <cstddef>
#include <string>

namespace kvx {

// Full absolute path of the executable or shared object whose image holds this code.
// Clears the buffer first; returns the length written, 0 on failure (buffer left empty).
size_t own_module_path(char* buffer, size_t size);
std::string own_module_path();

// own_module_path cut after its last '/' or '\\' (the separator stays).
std::string own_folder();

// Absolute path of the process's program file; returns its length, 0 on failure.
size_t program_path(char* buffer, size_t size);
std::string program_path();

// Everything up to and including the last '/' or '\\' of a path; the path itself when it has none.
std::string folder_of(const std::string& path);
// Everything after the last '/' or '\\'.
std::string file_name_of(const std::string& path);

}  // namespace kvx
