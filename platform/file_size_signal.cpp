#include "platform/file_size_signal.h"

#include <signal.h>

namespace kvx {

namespace {

void on_file_size_limit(int) {}

}  // namespace

// A handler that does nothing, rather than SIG_IGN: an ignored signal would stay ignored in
// every program started through exec, a caught one goes back to its default there.
void survive_file_size_limit() {
    struct sigaction action {};
    action.sa_handler = on_file_size_limit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace kvx
