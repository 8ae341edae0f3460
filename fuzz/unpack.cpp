// Runs the unpack reader over arbitrary formats and data: the first byte picks the byte order
// and where the format ends, the rest is format then data.
#include "libex/bin/unpack.h"

#include <cstdlib>
#include <string_view>

using namespace kvx;
using namespace kvx::bin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t format_size = (data[0] >> 1) % (rest.size() + 1);
    std::string_view format = rest.substr(0, format_size);
    std::string_view bytes = rest.substr(format_size);
    kvx::bin::UnpackResult r = kvx::bin::unpack(format, bytes, data[0] & 1);
    if (r.error != kvx::bin::UnpackError::none && !r.values.empty()) std::abort();
    if (r.values.size() > format.size() / 2 || r.values.size() > bytes.size()) std::abort();
    return 0;
}
