// Loading a library that sits beside the program, with the current folder switched to the
// program's folder for the load, so that the libraries it depends on are found there too.
#pragma once
#include <functional>
#include <string>

#include "platform/dynlib.h"

namespace kvx {

// Loads own_folder() + library (appended as given: a file name or a relative path). With
// look_for_loaded, a library of that path that is already loaded is returned instead. Log
// lines start with the caller's name. The caller's current folder is current again when
// this returns, also when the load fails; when it cannot be read, no switch is made.
LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded);

// The same, calling before_load with the combined path just before the load, so the caller
// can log its own line at that step.
LibHandle load_library_from_own_folder(const char* caller, const char* library, bool look_for_loaded,
                                       const std::function<void(const char* path)>& before_load);

// The same, with the load of the full path done by load while the program's folder is current,
// for a caller that looks for the library and logs those steps in its own words.
using OwnFolderLoad = std::function<LibHandle(const std::string& path)>;
LibHandle load_library_from_own_folder(const char* caller, const char* library, const OwnFolderLoad& load);

}  // namespace kvx
