// A library for the own-folder loading tests: while it is being loaded it records the
// current folder in KVX_PROBE_CWD ("?" when the folder cannot be read).
#include <unistd.h>

#include <climits>
#include <cstdlib>

__attribute__((constructor)) static void record_current_folder() {
    char buffer[PATH_MAX];
    setenv("KVX_PROBE_CWD", getcwd(buffer, sizeof buffer) ? buffer : "?", 1);
}
