// The interactive session of `kvx -i`.
#pragma once
#include <lua.hpp>

namespace kvx::host {

// Reads statements or expressions line by line and runs each (an expression prints its
// values); an incomplete statement continues on the next line, and errors are printed
// without ending the session. Returns the exit status at the end of input.
int run_interactive(lua_State* L);

}  // namespace kvx::host
