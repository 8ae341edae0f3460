// The text of log.error, log.warning and log.info: a format with the formatter's escapes
// removed.
#pragma once
#include <string>
#include <string_view>

namespace kvx::log {

// Drops each "%" and copies the byte after it literally (another "%" included); a "%" at
// the very end disappears. Zero bytes are ordinary bytes.
std::string remove_log_escapes(std::string_view text);

}  // namespace kvx::log
