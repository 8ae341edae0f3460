// Whole-file reads and atomic replacement. (Interim: replaced by the shared file layer.)
#pragma once
#include <sys/types.h>

#include <string>

namespace kvx::platform {

bool read_whole_file(const std::string& path, std::string* text, int* error);
bool replace_file_atomically(const std::string& path, const std::string& text, mode_t mode, int* error);

}  // namespace kvx::platform
