// What `kvx --version` and `kvx-log --version` print after their first line: the build's
// settings as a user needs them to tell whether a sealed module or a log matches a build.
#pragma once
#include <string>

namespace kvx {

// The project's version, "MAJOR.MINOR.PATCH.TWEAK".
std::string build_version();

// One line per setting, each ending with a line end: a check value for each built-in key
// (never the key), the log salt and whether the run-time is linked in.
std::string build_settings_description();

}  // namespace kvx
