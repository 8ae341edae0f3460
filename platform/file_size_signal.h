// The file-size limit (RLIMIT_FSIZE) as an error instead of a signal.
#pragma once

namespace kvx {

// From now on a write past the limit fails with EFBIG instead of ending the process with
// SIGXFSZ, so the caller's own error handling runs. Programs this process starts still get
// the default action.
void survive_file_size_limit();

}  // namespace kvx
