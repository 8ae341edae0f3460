// The console host: one Lua state, the library list, one module per run.
#pragma once

namespace kvx::host {

// The whole program; returns the process's exit status.
int kvx_main(int argc, char** argv);

}  // namespace kvx::host
