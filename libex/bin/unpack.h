// The format-driven reader behind bin.unpack: "%" + option pairs, each option reading one
// number at the current position in the current byte order.
#pragma once
#include <string_view>
#include <vector>

namespace kvx::bin {

enum class UnpackError { none, invalid_option, too_short };

struct UnpackResult {
    std::vector<double> values;  // empty when error is set: partial results are not returned
    UnpackError error = UnpackError::none;
    // For invalid_option: the offending character, or -1 when the format ended after a "%".
    int option = -1;
};

// Options: "<" little-endian, ">" big-endian, "B"/"b" 8-bit, "H"/"h" 16-bit, "L"/"l" 32-bit
// (upper case unsigned), "f" IEEE 754 single, "d" IEEE 754 double. Leftover data is ignored.
UnpackResult unpack(std::string_view format, std::string_view data, bool big_endian);

}  // namespace kvx::bin
