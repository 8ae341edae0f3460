// Folders: creating a path with its missing parents, removing a tree without following links.
#pragma once
#include <string>

namespace kvx {

// The absolute form of a path, made without touching the file system: relative to the current
// folder, '/' and '\\' both separators, "." and ".." folded away; the result uses '/'. Empty
// for an empty path, when the current folder cannot be read or the result is longer than max_length.
std::string full_path(const std::string& path, size_t max_length);

// Creates each missing folder of an absolute or relative path ('/' separated) with the mode
// (less the umask); true when the path is a folder afterwards.
bool make_folders(const std::string& path, unsigned mode);

// One mkdir (less the umask); false when it fails, also when the folder exists.
bool make_folder(const std::string& path, unsigned mode);
// unlink and rmdir: false when they fail (a folder that is not empty stays).
bool remove_file(const std::string& path);
bool remove_empty_folder(const std::string& path);

// Removes the folder with everything in it, as far as it can: entries that cannot be removed
// stay, and so do the folders holding them. A symbolic link is removed, never entered, also
// when the path itself is one. A path that is neither a folder nor a link is left alone.
void remove_tree(const std::string& path);

}  // namespace kvx
