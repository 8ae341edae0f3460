// The reader-notification plug-in (norvnotifyplg.so beside the program): loaded by the first
// attach and kept until the process ends.
#pragma once

namespace kvx::w32 {

inline constexpr const char* notify_plugin_file_name = "norvnotifyplg.so";

// Each is true when the plug-in's entry point was called. Only attach loads the plug-in.
bool notify_reader_attach();
bool notify_reader_detach();
bool notify_reader_monitor(const char* text);

}  // namespace kvx::w32
