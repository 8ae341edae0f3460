// Where the process's log file lives.
#pragma once
#include <string>

#include "platform/clock.h"
#include "platform/files.h"

namespace kvx {

// Whether an nvlog folder takes the log: a real folder (not a link) owned by kvx's effective
// user or by root, and not writable by group or others unless it has the sticky bit.
bool log_folder_usable(const std::string& folder);
// The same test of a folder already open (its fstat), for the given effective user.
bool log_folder_usable(const FileInfo& folder, uint32_t user);

// The base folder: "TEMP/Low" when its nvlog folder takes the log, else LOCALAPPDATA, else
// TEMP, else SystemDrive (TEMP is ${TMPDIR:-/tmp} when unset; an empty variable counts as
// unset). "" when none does: the records are then lost.
std::string log_base_folder();

// "<base>/nvlog/<own module file name>.MM_DD-hh_mm_ss.pidXXXXXXXX.log.bin", or "" for no base
// (a path that no open can succeed on).
std::string log_file_path(const std::string& base, const UtcTime& time, int process_id);

}  // namespace kvx
