// Where the process's log file lives.
#pragma once
#include <string>

#include "platform/clock.h"

namespace kvx {

// The base folder: "%TEMP%/Low" when its nvlog folder exists, else LOCALAPPDATA, else TEMP
// (each only when set and its nvlog folder exists), else SystemDrive or "" (so "/nvlog").
std::string log_base_folder();

// "<base>/nvlog/<own module file name>.MM_DD-hh_mm_ss.pidXXXXXXXX.log.bin".
std::string log_file_path(const std::string& base, const UtcTime& time, int process_id);

}  // namespace kvx
