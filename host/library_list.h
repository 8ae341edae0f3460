// The libraries every module finds open, in the order they are opened.
#pragma once
#include <lua.hpp>

namespace kvx::host {

struct LibraryEntry {
    const char* name;
    lua_CFunction open;
};

// Ends with an entry whose name is nullptr.
extern const LibraryEntry library_list[];

}  // namespace kvx::host
