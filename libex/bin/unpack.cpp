#include "libex/bin/unpack.h"

#include <cstdint>
#include <cstring>

namespace kvx::bin {
namespace {

uint64_t read_unsigned(const unsigned char* p, size_t size, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = v << 8 | p[big_endian ? i : size - 1 - i];
    return v;
}

UnpackResult fail(UnpackError error, int option = -1) {
    UnpackResult r;
    r.error = error;
    r.option = option;
    return r;
}

}  // namespace

UnpackResult unpack(std::string_view format, std::string_view data, bool big_endian) {
    UnpackResult result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t pos = 0;
    for (size_t i = 0; i < format.size(); i += 2) {
        if (format[i] != '%') return fail(UnpackError::invalid_option, static_cast<unsigned char>(format[i]));
        if (i + 1 == format.size()) return fail(UnpackError::invalid_option);
        char option = format[i + 1];
        size_t size;
        switch (option) {
        case '<':
            big_endian = false;
            continue;
        case '>':
            big_endian = true;
            continue;
        case 'B':
        case 'b':
            size = 1;
            break;
        case 'H':
        case 'h':
            size = 2;
            break;
        case 'L':
        case 'l':
        case 'f':
            size = 4;
            break;
        case 'd':
            size = 8;
            break;
        default:
            return fail(UnpackError::invalid_option, static_cast<unsigned char>(option));
        }
        if (data.size() - pos < size) return fail(UnpackError::too_short);
        uint64_t raw = read_unsigned(bytes + pos, size, big_endian);
        pos += size;
        double value;
        switch (option) {
        case 'b':
            value = static_cast<int8_t>(raw);
            break;
        case 'h':
            value = static_cast<int16_t>(raw);
            break;
        case 'l':
            value = static_cast<int32_t>(raw);
            break;
        case 'f': {
            float f;
            auto bits = static_cast<uint32_t>(raw);
            std::memcpy(&f, &bits, sizeof f);
            value = f;
            break;
        }
        case 'd':
            std::memcpy(&value, &raw, sizeof value);
            break;
        default:
            value = static_cast<double>(raw);
            break;
        }
        result.values.push_back(value);
    }
    return result;
}

}  // namespace kvx::bin
