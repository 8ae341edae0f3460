// Inflate of arbitrary bytes through the compression core, with and without a dictionary;
// whatever inflates must compress and inflate back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libex/compression/zlib_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view dictionaries[] = {{}, "kvx dictionary words"};
    for (std::string_view dictionary : dictionaries) {
        compression::Outcome out = compression::process(input, true, dictionary, 0);
        if (out.status != compression::Status::Ok) continue;
        compression::Outcome packed = compression::process(out.output, false, dictionary, 0);
        if (packed.status != compression::Status::Ok) std::abort();
        compression::Outcome again = compression::process(packed.output, true, dictionary, 0);
        if (again.status != compression::Status::Ok || again.output != out.output) std::abort();
    }
    return 0;
}
