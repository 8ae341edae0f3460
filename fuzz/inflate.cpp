// Inflate of arbitrary bytes through the compression core. The first byte chooses what
// stands before the rest (nothing, a zlib header, a header asking for the dictionary) so
// that the deflate blocks themselves are explored, and the output size (0: the default,
// else small, to exercise the buffer retries). Whatever inflates must compress and inflate
// back to itself, and zlib fed in small pieces (as past 4 GiB) must give the same results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libex/compression/zlib_stream.h"

using namespace kvx;
using namespace kvx::compression;

namespace {

const std::string_view dictionary = "kvx dictionary words";

std::string header(uint8_t choice) {
    switch (choice % 3) {
    case 1:
        return "\x78\x9c";
    case 2: {
        uint32_t id = compression::adler32(dictionary);
        std::string h = "\x78\xbb";
        for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>(id >> shift);
        return h;
    }
    default:
        return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string input = header(data[0]) + std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    uint64_t output_size = data[1] < 128 ? 0 : data[1] - 127;
    size_t piece = 1 + data[0] / 3 % 64;
    for (std::string_view dict : {std::string_view(), dictionary}) {
        compression::Outcome out = compression::process(input, true, dict, output_size);
        if (out.status == compression::Status::OutOfMemory) std::abort();
        compression::Outcome in_pieces = compression::process_in_pieces(input, true, dict, output_size, piece);
        if (in_pieces.status != out.status || in_pieces.output != out.output) std::abort();
        if (out.status != compression::Status::Ok) continue;
        compression::Outcome packed = compression::process(out.output, false, dict, 0);
        if (packed.status != compression::Status::Ok) std::abort();
        if (compression::process_in_pieces(out.output, false, dict, 0, piece).output != packed.output) std::abort();
        compression::Outcome again = compression::process(packed.output, true, dict, 0);
        if (again.status != compression::Status::Ok || again.output != out.output) std::abort();
    }
    return 0;
}
