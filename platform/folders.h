// Folders: creating a path with its missing parents, removing a tree without following links.
#pragma once
#include <sys/types.h>

#include <string>

namespace kvx::platform {

// Creates each missing folder of an absolute or relative path ('/' separated) with the mode
// (less the umask); true when the path is a folder afterwards.
bool make_folders(const std::string& path, mode_t mode);

// Removes the folder with everything in it, as far as it can: entries that cannot be removed
// stay, and so do the folders holding them. A symbolic link is removed, never entered, also
// when the path itself is one. A path that is neither a folder nor a link is left alone.
void remove_tree(const std::string& path);

}  // namespace kvx::platform
