// Ids of the running process and thread.
#pragma once
#include <string>

namespace kvx {

int os_process_id();
// The calling thread's kernel id (gettid); the main thread's equals the process id.
int os_thread_id();

}  // namespace kvx
