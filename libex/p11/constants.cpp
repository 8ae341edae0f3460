#include "libex/p11/constants.h"

#include <climits>
#include <cmath>

namespace kvx::p11 {
namespace {

const Constant all_constants[] = {
#include "pkcs11_constants.inc"
};

}  // namespace

const Constant* constants_begin() { return all_constants; }
const Constant* constants_end() { return all_constants + sizeof all_constants / sizeof all_constants[0]; }

unsigned long to_ck_ulong(double number) {
    if (!std::isfinite(number)) return 0;
    constexpr double modulus = 2.0 * static_cast<double>(1UL << (sizeof(unsigned long) * CHAR_BIT - 1));
    // fmod is exact; the magnitude is reduced first so the cast is defined, then negated in
    // unsigned arithmetic (two's complement).
    const double magnitude = std::fmod(std::fabs(std::trunc(number)), modulus);
    const auto reduced = static_cast<unsigned long>(magnitude);
    return number < 0 ? 0UL - reduced : reduced;
}

std::string ck_ulong_bytes(unsigned long value) {
    std::string bytes(sizeof value, '\0');
    for (size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace kvx::p11
