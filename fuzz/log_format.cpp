// The record formatter over arbitrary formats, with arguments of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_printf.h"

using namespace kvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds the terminating zero that the raw input lacks; a zero byte inside the input
    // ends the format early, since only the pointer is passed on.
    std::string format(reinterpret_cast<const char*>(data), size);
    static const unsigned char bytes[] = {0x00, 0x41, 0x7f, 0xff};
    size_t total = 0;
    // The callback only adds up sizes.
    log_format(
        format.c_str(), {-1, "text", bytes, 4, int64_t{-7}, nullptr, 3, bytes, -2, uint8_t{200}},
        [](const char*, size_t n, void* context) { *static_cast<size_t*>(context) += n; }, &total);
    return 0;
}
