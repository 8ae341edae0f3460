// Starting programs from a Windows command line, without a shell.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kvx {

// Splits a command line into words by the rules of the Windows C run-time: blanks separate
// words, double quotes group; in the program name (the first word) quotes only group; in
// the other words 2n backslashes before a quote give n backslashes and the quote groups,
// 2n+1 give n backslashes and a literal quote, "" inside quotes gives a literal quote, and
// backslashes before anything else stay as written.
std::vector<std::string> split_command_line(std::string_view command_line);

// Starts the command (posix_spawnp, the caller's environment, the program searched in PATH)
// in the folder, or the caller's when folder is nullptr; a relative program path is found from
// the caller's folder either way. Returns -1 when it cannot be started and when not waiting;
// else the exit code, or 128 + signal when a signal ended it.
int run_process(std::string_view command_line, const std::string* folder, bool wait);

}  // namespace kvx
