// Version notes of arbitrary files: any bytes, parsed as an ELF image.
#include <cstddef>
#include <cstdint>

#include "platform/file_version.h"

using namespace kvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FileVersion version = parse_file_version(data, size);
    for (const auto& entry : version.strings) {
        if (version.find(entry.first) == nullptr) __builtin_trap();
    }
    return 0;
}
