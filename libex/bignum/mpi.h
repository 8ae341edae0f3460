// Signed big integers on mbed TLS's bignum module: ownership, the text and byte forms that
// scripts use, and the operations whose edge cases kvx decides itself.
#pragma once
#include <mbedtls/bignum.h>

#include <string>
#include <string_view>

namespace kvx::bignum {

// Owns one big integer; releasing it wipes its limbs (mbedtls_mpi_free does both).
class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&value_); }
    ~Mpi() { mbedtls_mpi_free(&value_); }
    Mpi(Mpi&& other) noexcept {
        mbedtls_mpi_init(&value_);
        mbedtls_mpi_swap(&value_, &other.value_);
    }
    Mpi& operator=(Mpi&& other) noexcept {
        mbedtls_mpi_swap(&value_, &other.value_);
        return *this;
    }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;

    mbedtls_mpi* get() { return &value_; }
    const mbedtls_mpi* get() const { return &value_; }

private:
    mbedtls_mpi value_;
};

// Some results (a quotient rounded to zero, a shifted-out negative) come back from the
// library as a zero with a minus sign; kvx has one zero.
void normalize_zero(mbedtls_mpi* x);

// Signed text: an optional '-', then "0x" and hexadecimal digits (either case) or decimal
// digits; the empty text is 0. Anything else, "+", spaces and "0X" included, gives
// MBEDTLS_ERR_MPI_INVALID_CHARACTER. Returns 0 or the library's error code.
int read_text(mbedtls_mpi* x, std::string_view text);

// A big-endian unsigned magnitude; leading zero bytes are skipped, no bytes are 0.
// Returns 0 or the library's error code (a number too large to hold).
int read_bytes(mbedtls_mpi* x, std::string_view bytes);

// The magnitude as big-endian bytes of minimal length: empty for zero, sign dropped.
std::string magnitude_bytes(const mbedtls_mpi& x);

// Radix 16: upper-case hexadecimal, two digits per byte, "00" for zero. Radix 10: decimal
// without leading zeros. A negative number has '-' in front.
std::string digits(const mbedtls_mpi& x, int radix);

// Lua source that re-creates x: bignum.create("0xFF"), bignum.create("-0xFF"),
// bignum.create("255").
std::string source_form(const mbedtls_mpi& x, int radix);

// X = A^E mod M in 0..M-1, M odd and positive. A negative E raises A's inverse modulo M to
// -E; with no inverse that fails. Returns 0 or the library's error code.
int pow_mod(mbedtls_mpi* X, const mbedtls_mpi& A, const mbedtls_mpi& E, const mbedtls_mpi& M);

// X = x with its magnitude shifted by count bits, left when count > 0, right when < 0; the
// sign is kept. Returns 0 or the library's error code (a result too large to hold).
int shift(mbedtls_mpi* X, const mbedtls_mpi& x, long long count);

}  // namespace kvx::bignum
