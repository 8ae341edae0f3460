// The text that follows "Log file initialized..." in a new log file: the process, its
// program and module with their versions, the folder, the date and the OS version.
#pragma once
#include <string>

#include "platform/clock.h"

namespace kvx {

std::string log_start_record(const UtcTime& now);

}  // namespace kvx
