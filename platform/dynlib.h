// Run-time loading of shared libraries.
#pragma once
#include <string>

namespace kvx {

using LibHandle = void*;

// Loads a library (RTLD_NOW | RTLD_LOCAL); nullptr when it cannot be loaded, with the loader's
// reason in *reason when given ("cannot open shared object file: No such file or directory",
// "invalid ELF header", ...: the path the loader puts before it is left out).
LibHandle dynlib_load(const char* path, std::string* reason = nullptr);
// Releases a handle from dynlib_load; nullptr is ignored.
void dynlib_free(LibHandle handle);
// Address of an exported symbol, nullptr when missing.
void* dynlib_symbol(LibHandle handle, const char* name);
// Handle of a library that is already loaded, without loading it or taking a reference;
// nullptr when it is not loaded.
LibHandle dynlib_loaded(const char* path);
// Path of the loaded file whose image holds the address; empty when none is known.
std::string dynlib_file_of(const void* address);

}  // namespace kvx
