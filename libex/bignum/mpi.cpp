#include "libex/bignum/mpi.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx::bignum {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The library's own decimal writer takes time cubic in the length (minutes for a few
// thousand digits); dividing 32-bit words by 10^9 is linear per nine digits.
std::string decimal_magnitude(const mbedtls_mpi& x) {
    std::string bytes = magnitude_bytes(x);
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);  // most significant first
    size_t pad = words.size() * 4 - bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        size_t k = i + pad;
        words[k / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (3 - k % 4));
    }
    std::string reversed;
    size_t first = 0;
    while (first < words.size()) {
        uint64_t rest = 0;
        for (size_t i = first; i < words.size(); ++i) {
            uint64_t current = (rest << 32) | words[i];
            words[i] = static_cast<uint32_t>(current / 1000000000u);
            rest = current % 1000000000u;
        }
        while (first < words.size() && words[first] == 0) ++first;
        for (int d = 0; d < 9 && (first < words.size() || rest != 0); ++d) {
            reversed += static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
    }
    if (reversed.empty()) return "0";
    return std::string(reversed.rbegin(), reversed.rend());
}

// The reader to match: 19 digits at a time (10^19 < 2^64), each chunk multiplied into the
// limbs in one pass, where the library's per-digit multiply-and-add copies the whole number
// for every digit. Splitting the text into halves joined by the library's multiplication
// measured 2.5 times slower at 131,072 bits: that multiplication is itself quadratic.
constexpr size_t chunk_digits = 19;
constexpr uint64_t chunk_base = 10000000000000000000ull;

uint64_t chunk_value(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// Decimal digits only (checked by the caller) into a non-negative x.
int read_decimal(mbedtls_mpi* x, std::string_view digits) {
    std::vector<mbedtls_mpi_uint> limbs;  // least significant first
    limbs.reserve(digits.size() / chunk_digits + 1);
    size_t first = digits.size() % chunk_digits;
    if (first == 0) first = chunk_digits;
    for (size_t at = 0, size = first; at < digits.size(); at += size, size = chunk_digits) {
        unsigned __int128 carry = chunk_value(digits.substr(at, size));
        for (mbedtls_mpi_uint& limb : limbs) {
            carry += static_cast<unsigned __int128>(limb) * chunk_base;
            limb = static_cast<mbedtls_mpi_uint>(carry);
            carry >>= 64;
        }
        if (carry == 0) continue;
        // More than the library can hold: fail now, not after quadratic work on the rest.
        if (limbs.size() == MBEDTLS_MPI_MAX_LIMBS) return MBEDTLS_ERR_MPI_ALLOC_FAILED;
        limbs.push_back(static_cast<mbedtls_mpi_uint>(carry));
    }
    int rc = mbedtls_mpi_lset(x, 0);
    if (rc == 0 && !limbs.empty()) rc = mbedtls_mpi_grow(x, limbs.size());
    if (rc == 0) std::copy(limbs.begin(), limbs.end(), x->p);
    return rc;
}

}  // namespace

void normalize_zero(mbedtls_mpi* x) {
    if (mbedtls_mpi_cmp_int(x, 0) == 0) x->s = 1;
}

int read_text(mbedtls_mpi* x, std::string_view text) {
    std::string_view rest = text;
    bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);
    int radix = 10;
    // Only a text longer than "0x" itself counts as hexadecimal; the bare "0x" is no number.
    if (text.size() > 2 && rest.substr(0, 2) == "0x") {
        radix = 16;
        rest.remove_prefix(2);
    }
    for (char c : rest) {
        if (!(radix == 16 ? is_hex_digit(c) : is_decimal_digit(c))) return MBEDTLS_ERR_MPI_INVALID_CHARACTER;
    }
    // The library sizes a hexadecimal number by its digits, leading zeros included.
    rest.remove_prefix(std::min(rest.find_first_not_of('0'), rest.size()));
    int rc = rest.empty()  ? mbedtls_mpi_lset(x, 0)
             : radix == 10 ? read_decimal(x, rest)
                           : mbedtls_mpi_read_string(x, radix, std::string(rest).c_str());
    if (rc != 0) return rc;
    if (negative) x->s = -1;
    normalize_zero(x);
    return 0;
}

int read_bytes(mbedtls_mpi* x, std::string_view bytes) {
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == '\0') ++skip;
    bytes.remove_prefix(skip);
    if (bytes.empty()) return mbedtls_mpi_lset(x, 0);
    return mbedtls_mpi_read_binary(x, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string magnitude_bytes(const mbedtls_mpi& x) {
    std::string out(mbedtls_mpi_size(&x), '\0');
    // Cannot fail: the buffer is exactly the size of the magnitude.
    mbedtls_mpi_write_binary(&x, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

std::string digits(const mbedtls_mpi& x, int radix) {
    bool negative = x.s < 0 && mbedtls_mpi_cmp_int(&x, 0) != 0;
    std::string out = negative ? "-" : "";
    if (radix == 16) {
        static const char hex[] = "0123456789ABCDEF";
        std::string bytes = magnitude_bytes(x);
        if (bytes.empty()) bytes.assign(1, '\0');
        out.reserve(out.size() + 2 * bytes.size());
        for (unsigned char b : bytes) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out;
    }
    out += decimal_magnitude(x);
    return out;
}

std::string source_form(const mbedtls_mpi& x, int radix) {
    std::string number = digits(x, radix);
    bool negative = !number.empty() && number[0] == '-';
    std::string out = "bignum.create(\"";
    if (negative) out += '-';
    if (radix == 16) out += "0x";
    out.append(number, negative ? 1 : 0, std::string::npos);
    out += "\")";
    return out;
}

int pow_mod(mbedtls_mpi* X, const mbedtls_mpi& A, const mbedtls_mpi& E, const mbedtls_mpi& M) {
    if (mbedtls_mpi_cmp_int(&M, 0) <= 0 || mbedtls_mpi_get_bit(&M, 0) == 0) return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
    int rc = 0;
    Mpi base, exponent, result;
    if (mbedtls_mpi_cmp_int(&E, 0) < 0) {
        // The library refuses M = 1, where every number is its own (zero) inverse.
        rc =
            mbedtls_mpi_cmp_int(&M, 1) == 0 ? mbedtls_mpi_lset(base.get(), 0) : mbedtls_mpi_inv_mod(base.get(), &A, &M);
        if (rc == 0) rc = mbedtls_mpi_copy(exponent.get(), &E);
        exponent.get()->s = 1;
    } else {
        rc = mbedtls_mpi_copy(base.get(), &A);
        if (rc == 0) rc = mbedtls_mpi_copy(exponent.get(), &E);
    }
    if (rc == 0) rc = mbedtls_mpi_exp_mod(result.get(), base.get(), exponent.get(), &M, nullptr);
    // Keep the result in 0..M-1 whatever the base's sign or the size of M.
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(X, result.get(), &M);
    return rc;
}

int shift(mbedtls_mpi* X, const mbedtls_mpi& x, long long count) {
    int rc = mbedtls_mpi_copy(X, &x);
    if (rc != 0) return rc;
    // The library would first make room for the shifted bits even when there are none.
    if (count > 0 && mbedtls_mpi_cmp_int(X, 0) != 0) {
        rc = mbedtls_mpi_shift_l(X, static_cast<size_t>(count));
    } else if (count < 0) {
        unsigned long long right = 0ULL - static_cast<unsigned long long>(count);
        size_t bits = mbedtls_mpi_bitlen(X);
        rc = right >= bits ? mbedtls_mpi_lset(X, 0) : mbedtls_mpi_shift_r(X, static_cast<size_t>(right));
    }
    normalize_zero(X);
    return rc;
}

}  // namespace kvx::bignum
