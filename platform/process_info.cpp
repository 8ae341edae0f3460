#include "platform/process_info.h"

#include <unistd.h>

#include <climits>

int os_process_id() { return static_cast<int>(getpid()); }

int os_thread_id() { return static_cast<int>(gettid()); }

std::string current_folder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}
