// Where the dynamic loader would find a shared library, found without loading it: loading a
// library with its dependencies costs more than a whole kvx start, so a library that may never
// be used is only looked for at start-up. The answer is a forecast: a file found here can
// still fail to load, and the loader may find one this search misses (its RUNPATH, its
// hardware subfolders), so callers load for real whenever the forecast is "not found".
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

namespace kvx {

struct LibrarySearchPaths {
    std::string ld_library_path;  // colon- or semicolon-separated folders, searched first
    std::string cache_file;       // the loader's cache; empty for none
    std::vector<std::string> system_folders;
};

// What the loader of this process uses: LD_LIBRARY_PATH (ignored for set-id programs, as the
// loader does), /etc/ld.so.cache, then the system folders.
LibrarySearchPaths loader_search_paths();

// The path of the first file named name (no '/') that is a shared object for this machine,
// in search order; empty when there is none.
std::string find_library(const std::string& name, const LibrarySearchPaths& paths);

// What find_library finds for the first of the names that has a file, in the names' order,
// with the loader's cache read once for them all.
std::string find_first_library(std::initializer_list<const char*> names, const LibrarySearchPaths& paths);

// True when the file is a shared object for this machine (the loader skips any other file).
bool is_loadable_library(const std::string& path);

// True when the file is a shared object for this machine whose dynamic symbol table defines
// every one of the names.
bool library_defines(const std::string& path, std::initializer_list<const char*> names);
bool library_defines(const std::string& path, const std::vector<const char*>& names);

// The parsers behind these, on file images in memory: the dynamic symbols of a shared object,
// and the paths the loader's cache lists for a name, in its order.
bool image_defines(const void* data, size_t size, const std::vector<const char*>& names);
std::vector<std::string> cache_lookup(const void* data, size_t size, const std::string& name);

}  // namespace kvx
