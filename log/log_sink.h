// The process's log file: one enciphered (or clear-text) file per process, written one
// record at a time under a process-wide re-entrant lock.
#pragma once
#include <cstddef>

// Takes the log lock and opens the file for one record. The lock stays held until
// log_close, even when no file could be opened.
void log_open();
// True between log_open and log_close when a file is open.
bool log_is_open();
// Appends bytes to the open file (enciphered unless clear text); nothing when none is open.
void log_write(const void* data, size_t size);
// Appends a zero-terminated text.
void log_write(const char* text);
// Closes the file, if open, and releases the lock.
void log_close();
// log_open, the test, log_close.
bool log_can_write();
// Milliseconds since the log's time origin, for record prefixes.
unsigned long long log_elapsed_ms();
