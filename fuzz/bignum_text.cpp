// Reading big integers from script text and bytes: whatever reads must write and read
// back to the same number in both radixes, decimal text must give the library's own reading,
// and bytes must come back without their zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libex/bignum/mpi.h"

using namespace kvx;
using namespace kvx::bignum;

namespace {

void reads_back_as(const bignum::Mpi& x, const std::string& text) {
    bignum::Mpi back;
    if (bignum::read_text(back.get(), text) != 0 || mbedtls_mpi_cmp_mpi(back.get(), x.get()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bignum::Mpi x;
    if (bignum::read_text(x.get(), input) == 0) {
        if (mbedtls_mpi_cmp_int(x.get(), 0) == 0 && x.get()->s != 1) std::abort();
        reads_back_as(x, bignum::digits(*x.get(), 10));
        std::string hex = bignum::digits(*x.get(), 16);
        bool negative = hex[0] == '-';
        reads_back_as(x, (negative ? "-0x" : "0x") + hex.substr(negative ? 1 : 0));
    }
    // Decimal text against the library's own digit-by-digit reader (kept short: it is slow).
    if (size > 0 && size <= 600 && input.find_first_not_of("0123456789") == std::string_view::npos) {
        bignum::Mpi expected;
        if (mbedtls_mpi_read_string(expected.get(), 10, std::string(input).c_str()) != 0 ||
            mbedtls_mpi_cmp_mpi(x.get(), expected.get()) != 0) {
            std::abort();
        }
    }
    bignum::Mpi raw;
    if (bignum::read_bytes(raw.get(), input) == 0) {
        size_t first = input.find_first_not_of('\0');
        std::string_view magnitude = first == std::string_view::npos ? std::string_view() : input.substr(first);
        if (bignum::magnitude_bytes(*raw.get()) != magnitude) std::abort();
    }
    return 0;
}
