// Ids and the current folder of the running process.
#pragma once
#include <string>

int os_process_id();
// The calling thread's kernel id (gettid); the main thread's equals the process id.
int os_thread_id();
// The current working folder; empty when it cannot be read (removed, too long).
std::string current_folder();
