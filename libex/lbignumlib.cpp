// bignum: signed big integers (userdata MPI_NUMBER) and RSA key generation for scripts.
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "libex/bignum/mpi.h"
#include "libex/bignum/rsa_key.h"
#include "libex/binding.h"
#include "libex/libraries.h"

namespace kvx::bignum {
namespace {

constexpr binding::Class<mbedtls_mpi> number_class{"MPI_NUMBER"};

// The big integer of an MPI_NUMBER at index, or nullptr for any other value.
mbedtls_mpi* to_number(lua_State* L, int index) { return binding::to_object(L, index, number_class); }

const mbedtls_mpi* check_number(lua_State* L, int index) {
    mbedtls_mpi* x = to_number(L, index);
    if (x == nullptr) luaL_argerror(L, index, "bad BIGNUMBER");
    return x;
}

// Moves value into a new MPI_NUMBER on the stack.
void push_number(lua_State* L, Mpi& value) {
    mbedtls_mpi* x = binding::new_object(L, number_class);
    mbedtls_mpi_init(x);
    normalize_zero(value.get());
    mbedtls_mpi_swap(x, value.get());
}

void read_value(lua_State* L, std::string_view value, bool raw, Mpi& out) {
    if (raw) {
        if (read_bytes(out.get(), value) != 0) binding::raise(L, "Invalid raw data!");
    } else {
        if (read_text(out.get(), value) != 0) binding::raise(L, "Invalid String data!");
    }
}

// An operand: an MPI_NUMBER as it is, a number from its text, a string from its text or,
// with the raw flag, from its bytes. A converted operand lives in temporary.
const mbedtls_mpi* operand(lua_State* L, int index, bool raw, Mpi& temporary) {
    if (const mbedtls_mpi* x = to_number(L, index)) return x;
    int type = lua_type(L, index);
    if (type != LUA_TNUMBER && type != LUA_TSTRING) luaL_argerror(L, index, "bad BIGNUMBER");
    // A number is always its value, so add(1, 2, true) is 3 whatever the raw flag says.
    read_value(L, binding::check_bytes(L, index), raw && type == LUA_TSTRING, temporary);
    return temporary.get();
}

// Pushes the result as an MPI_NUMBER, or as its magnitude's bytes when as_bytes.
void push_result(lua_State* L, Mpi& result, bool as_bytes) {
    if (!as_bytes) {
        push_number(L, result);
        return;
    }
    std::string bytes;
    try {
        bytes = magnitude_bytes(*result.get());
    } catch (const std::bad_alloc&) {
        binding::raise(L, "Error converting to RAW buffer");
    }
    binding::push_bytes(L, bytes);
}

using Binary = int (*)(mbedtls_mpi* X, const mbedtls_mpi* A, const mbedtls_mpi* B);

// The two-operand operations: the raw flag is argument 3.
int binary(lua_State* L, Binary compute, const char* failure, bool raw_gives_bytes) {
    bool raw = binding::opt_flag(L, 3);
    Mpi ta, tb, result;
    const mbedtls_mpi* a = operand(L, 1, raw, ta);
    const mbedtls_mpi* b = operand(L, 2, raw, tb);
    if (compute(result.get(), a, b) != 0) binding::raise(L, failure);
    push_result(L, result, raw && raw_gives_bytes);
    return 1;
}

int divide(mbedtls_mpi* X, const mbedtls_mpi* A, const mbedtls_mpi* B) { return mbedtls_mpi_div_mpi(X, nullptr, A, B); }

int bignum_add(lua_State* L) { return binary(L, mbedtls_mpi_add_mpi, "Error executing operation: ADD", true); }
int bignum_sub(lua_State* L) { return binary(L, mbedtls_mpi_sub_mpi, "Error executing operation: SUB", true); }
int bignum_mul(lua_State* L) { return binary(L, mbedtls_mpi_mul_mpi, "Error executing operation: MUL", true); }
int bignum_div(lua_State* L) { return binary(L, divide, "Error executing operation: DIV", false); }
int bignum_mod(lua_State* L) { return binary(L, mbedtls_mpi_mod_mpi, "Error executing operation: MOD", false); }
int bignum_invmod(lua_State* L) { return binary(L, mbedtls_mpi_inv_mod, "Error executing operation: INV MOD", false); }

int bignum_powmod(lua_State* L) {
    bool raw = binding::opt_flag(L, 4);
    Mpi ta, te, tm, result;
    const mbedtls_mpi* a = operand(L, 1, raw, ta);
    const mbedtls_mpi* e = operand(L, 2, raw, te);
    const mbedtls_mpi* m = operand(L, 3, raw, tm);
    if (pow_mod(result.get(), *a, *e, *m) != 0) binding::raise(L, "Error executing operation: POWMOD");
    push_result(L, result, raw);
    return 1;
}

// The raw flag is argument 3 here too: the interpreter calls __unm with the operand twice.
int bignum_unm(lua_State* L) {
    bool raw = binding::opt_flag(L, 3);
    Mpi ta, zero, result;
    const mbedtls_mpi* a = operand(L, 1, raw, ta);
    if (mbedtls_mpi_sub_mpi(result.get(), zero.get(), a) != 0) binding::raise(L, "Error executing operation: UNM");
    push_result(L, result, raw);
    return 1;
}

// The order of arguments 1 and 2 (the raw flag is argument 3), as mbedtls_mpi_cmp_mpi gives it.
int compare_operands(lua_State* L) {
    bool raw = binding::opt_flag(L, 3);
    Mpi ta, tb;
    const mbedtls_mpi* a = operand(L, 1, raw, ta);
    const mbedtls_mpi* b = operand(L, 2, raw, tb);
    return mbedtls_mpi_cmp_mpi(a, b);
}

int bignum_eq(lua_State* L) {
    lua_pushboolean(L, compare_operands(L) == 0);
    return 1;
}
int bignum_lt(lua_State* L) {
    lua_pushboolean(L, compare_operands(L) < 0);
    return 1;
}
int bignum_le(lua_State* L) {
    lua_pushboolean(L, compare_operands(L) <= 0);
    return 1;
}

int bignum_create(lua_State* L) {
    std::string_view value = binding::check_bytes(L, 1);
    Mpi x;
    read_value(L, value, binding::opt_flag(L, 2), x);
    push_number(L, x);
    return 1;
}

int bignum_sizeof(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(mbedtls_mpi_size(check_number(L, 1))));
    return 1;
}

int bignum_tostring(lua_State* L) {
    const mbedtls_mpi* x = check_number(L, 1);
    lua_Number r = lua_tonumber(L, 2);
    int radix = (r >= 10 && r < 11) ? 10 : 16;
    std::string text = binding::opt_flag(L, 3) ? digits(*x, radix) : source_form(*x, radix);
    binding::push_bytes(L, text);
    return 1;
}

// Shifts by the integer part of argument 2 (default 1); a negative count shifts the other way.
int shift_number(lua_State* L, bool left, const char* failure) {
    const mbedtls_mpi* x = check_number(L, 1);
    // Counts past 2^62 bits are out of any number's reach either way.
    constexpr int64_t limit = int64_t{1} << 62;
    const int64_t count = binding::clamp_integer(luaL_optnumber(L, 2, 1), -limit, limit, 0);
    Mpi result;
    if (shift(result.get(), *x, left ? count : -count) != 0) binding::raise(L, failure);
    push_number(L, result);
    return 1;
}

int bignum_rshift(lua_State* L) { return shift_number(L, false, "Error executing operation: RSHIFT"); }
int bignum_lshift(lua_State* L) { return shift_number(L, true, "Error executing operation: LSHIFT"); }

int bignum_raw(lua_State*) { return 0; }

// mbedtls_mpi_free leaves the number empty, so a second call does nothing.
void free_number(mbedtls_mpi& x) { mbedtls_mpi_free(&x); }

int bignum_rsa_gen_key(lua_State* L) {
    lua_Number bits = luaL_optnumber(L, 1, 1024);
    if (!(bits >= 128)) luaL_argerror(L, 1, "Invalid nBits");
    lua_Number exponent = luaL_optnumber(L, 2, 65537);
    // Every exponent is odd: with an even one no pair of primes would ever do.
    if (!(exponent >= 3) || exponent >= 9007199254740992.0 || std::fmod(std::trunc(exponent), 2) == 0)
        luaL_argerror(L, 2, "Invalid exponent");
    // Sizes past the prime generator's limit fail there, with its own code.
    const auto nbits = static_cast<unsigned>(binding::clamp_integer(bits, 128, 1048576, 128));
    RsaKey key;
    int rc = generate_rsa_key(key, nbits, static_cast<uint64_t>(exponent));
    if (rc != 0) binding::raise(L, "Key pair generation failed: " + std::to_string(rc));
    for (Mpi* part : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qp}) push_number(L, *part);
    lua_pushnumber(L, static_cast<lua_Number>(key.length));
    return 9;
}

const binding::Function number_methods[] = {
    binding::function<binding::release_object<mbedtls_mpi, number_class, free_number>>("__gc"),
    binding::function<bignum_tostring>("__tostring"),
    binding::function<bignum_tostring>("tostring"),
    binding::function<bignum_raw>("raw"),
    binding::function<bignum_mod>("mod"),
    binding::function<bignum_invmod>("invmod"),
    binding::function<bignum_sub>("__sub"),
    binding::function<bignum_add>("__add"),
    binding::function<bignum_mul>("__mul"),
    binding::function<bignum_div>("__div"),
    binding::function<bignum_powmod>("powmod"),
    binding::function<bignum_unm>("__unm"),
    binding::function<bignum_eq>("__eq"),
    binding::function<bignum_lt>("__lt"),
    binding::function<bignum_le>("__le"),
    binding::function<bignum_rshift>("rshift"),
    binding::function<bignum_lshift>("lshift"),
};

const binding::Function bignum_functions[] = {
    binding::function<bignum_create>("create"),
    binding::function<bignum_sizeof>("sizeof"),
    binding::function<bignum_tostring>("tostring"),
    binding::function<bignum_mod>("mod"),
    binding::function<bignum_invmod>("invmod"),
    binding::function<bignum_sub>("sub"),
    binding::function<bignum_add>("add"),
    binding::function<bignum_mul>("mul"),
    binding::function<bignum_div>("div"),
    binding::function<bignum_powmod>("powmod"),
    binding::function<bignum_unm>("unm"),
    binding::function<bignum_eq>("eq"),
    binding::function<bignum_lt>("lt"),
    binding::function<bignum_le>("le"),
    binding::function<bignum_rsa_gen_key>("rsa_gen_key"),
};

}  // namespace
}  // namespace kvx::bignum

int luaopen_bignum(lua_State* L) {
    using namespace kvx::bignum;
    kvx::binding::define_class(L, number_class.name, number_methods);
    lua_settop(L, 0);
    kvx::binding::open_library(L, "bignum", bignum_functions);
    return 1;
}
