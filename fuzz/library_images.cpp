// The library search's parsers on arbitrary bytes: a shared object's dynamic symbols and the
// loader's cache.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/library_search.h"

using namespace kvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)image_defines(data, size, {"curl_easy_init", "curl_version"});
    for (const std::string& path : cache_lookup(data, size, "libcurl.so.4")) {
        if (path.empty()) __builtin_trap();
    }
    return 0;
}
