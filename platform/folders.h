// Folders: creating a path with its missing parents, removing a tree without following links.
#pragma once
#include <sys/types.h>

#include <string>

namespace kvx::platform {

// The absolute form of a path, made without touching the file system: relative to the current
// folder, '/' and '\\' both separators, "." and ".." folded away; the result uses '/'. Empty
// when the current folder cannot be read or the result is longer than max_length.
std::string full_path(const std::string& path, size_t max_length);

// Creates each missing folder of an absolute or relative path ('/' separated) with the mode
// (less the umask); true when the path is a folder afterwards.
bool make_folders(const std::string& path, mode_t mode);

// Removes the folder with everything in it, as far as it can: entries that cannot be removed
// stay, and so do the folders holding them. A symbolic link is removed, never entered, also
// when the path itself is one. A path that is neither a folder nor a link is left alone.
void remove_tree(const std::string& path);

}  // namespace kvx::platform
