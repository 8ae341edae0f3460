// bignum's arithmetic as scripts call it, against a reference: operands of up to 56 bits
// are checked against exact 128-bit integer arithmetic of our own (quotients truncated toward
// zero, a modulus result in 0..B-1, powmod with a negative exponent through the inverse, shifts
// of the magnitude that keep the sign), including which calls must fail; operands of up to 64
// bytes against the identities that tie the operations together. Zero is always "0".
#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libex/libraries.h"

namespace {

using Wide = __int128;

void require(bool condition) {
    if (!condition) std::abort();
}

std::string decimal(Wide value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    // Negating in the unsigned type stays defined even for the lowest 128-bit value. The loop
    // yields the lowest digit first, so digits go in at the front: -120 builds "0", "20", "120",
    // then gets its sign.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    std::string digits;
    while (magnitude > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? "-" + digits : digits;
}

lua_State* state() {
    // Built on the first call and shared by later inputs, so an input must hand back the stack and
    // registry as it found them.
    static lua_State* L = [] {
        lua_State* made = luaL_newstate();
        lua_pushcfunction(made, luaopen_bignum);
        lua_call(made, 0, 0);
        return made;
    }();
    return L;
}

// A number kept in the registry while the input runs.
struct Number {
    // Registry slot of the Lua value; copying a Number copies the slot index, so both copies name
    // the same value.
    int ref = LUA_NOREF;
};

// bignum.NAME(arguments...): pushes the result, or nothing when it raised. Arguments are
// numbers (refs) or plain Lua numbers (shift counts).
bool call(const char* name, std::initializer_list<Number> numbers, std::optional<double> count = std::nullopt) {
    lua_State* L = state();
    if (count) {
        // The shifts are methods of the number only.
        lua_rawgeti(L, LUA_REGISTRYINDEX, numbers.begin()->ref);
        lua_getfield(L, -1, name);
        lua_remove(L, -2);
    } else {
        lua_getglobal(L, "bignum");
        lua_getfield(L, -1, name);
        lua_remove(L, -2);
    }
    for (const Number& n : numbers) lua_rawgeti(L, LUA_REGISTRYINDEX, n.ref);
    int arguments = static_cast<int>(numbers.size());
    if (count) {
        lua_pushnumber(L, *count);
        ++arguments;
    }
    if (lua_pcall(L, arguments, 1, 0) != 0) {
        // Drops the error message, so a failed call leaves the stack at its old height.
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// Every number made for the input, released when it is done.
std::vector<int> kept;

Number keep() {
    // luaL_ref pops the value it stores, which undoes the push left by call or create.
    kept.push_back(luaL_ref(state(), LUA_REGISTRYINDEX));
    return Number{kept.back()};
}

std::optional<Number> compute(const char* name, std::initializer_list<Number> numbers,
                              std::optional<double> count = std::nullopt) {
    // An empty result means the call raised an error; callers compare that with whether it had to
    // fail.
    if (!call(name, numbers, count)) return std::nullopt;
    return keep();
}

Number create(const std::string& text) {
    lua_State* L = state();
    lua_getglobal(L, "bignum");
    lua_getfield(L, -1, "create");
    lua_remove(L, -2);
    lua_pushlstring(L, text.data(), text.size());
    // Operand::text gives well-formed hex, so a refusal here is a failure and not an expected
    // error.
    require(lua_pcall(L, 1, 1, 0) == 0);
    return keep();
}

std::string text_of(const Number& n) {
    lua_State* L = state();
    lua_getglobal(L, "bignum");
    lua_getfield(L, -1, "tostring");
    lua_remove(L, -2);
    lua_rawgeti(L, LUA_REGISTRYINDEX, n.ref);
    lua_pushnumber(L, 10);
    lua_pushboolean(L, 1);
    require(lua_pcall(L, 3, 1, 0) == 0);
    // Copied before the pop, since Lua may collect the string once it is off the stack.
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    require(text != "-0");
    return text;
}

// Compares decimal texts, so the check does not lean on the library's own equality.
bool same(const Number& a, const Number& b) { return text_of(a) == text_of(b); }

struct Operand {
    bool negative = false;
    std::string magnitude;  // big-endian bytes
    std::string text() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned char byte : magnitude) {
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        // No bytes give "0x0". Leading zero bytes stay, and a negative operand of zero bytes gives
        // "-0x00", which must still print as "0". Negative 01 F4 gives "-0x01F4", that is -500.
        return (negative ? "-0x" : "0x") + (hex.empty() ? std::string("0") : hex);
    }
    Wide wide() const {
        Wide value = 0;
        // Holds for the small operands of at most 7 bytes, whose values stay below 2^56.
        for (unsigned char byte : magnitude) value = value << 8 | byte;
        return negative ? -value : value;
    }
};

// x^e mod m for m > 1, 0 <= x < m, by squaring (products stay below 2^124).
Wide power(Wide x, Wide e, Wide m) {
    Wide result = 1 % m;
    // Each turn uses the lowest bit of e and squares x. For 3^5 mod 7: result 3, x 2; then x 4;
    // then result 3 * 4 % 7 = 5.
    for (x %= m; e > 0; e >>= 1) {
        if (e & 1) result = result * x % m;
        x = x * x % m;
    }
    return result;
}

std::optional<Wide> inverse(Wide a, Wide m) {
    // Extended Euclid, keeping r congruent to t * a modulo m. For a = 3, m = 7 the remainders run
    // 7, 3, 1, 0 and t ends at -2, returned as 5; 3 * 5 = 15 leaves 1. A final r0 other than 1
    // means there is no inverse.
    Wide r0 = m, r1 = ((a % m) + m) % m, t0 = 0, t1 = 1;
    while (r1 != 0) {
        const Wide q = r0 / r1;
        const Wide r2 = r0 - q * r1, t2 = t0 - q * t1;
        r0 = r1, r1 = r2, t0 = t1, t1 = t2;
    }
    if (r0 != 1) return std::nullopt;
    return ((t0 % m) + m) % m;
}

void check_reference(const Number& A, const Number& B, const Number& C, Wide a, Wide b, Wide c, int count) {
    auto expect = [](std::optional<Number> got, std::optional<Wide> want) {
        // Checks both ways: a call that must fail may not return a value, and one that must work
        // may not raise.
        require(got.has_value() == want.has_value());
        if (got) require(text_of(*got) == decimal(*want));
    };
    expect(compute("add", {A, B}), a + b);
    expect(compute("sub", {A, B}), a - b);
    expect(compute("mul", {A, B}), a * b);
    expect(compute("div", {A, B}), b == 0 ? std::nullopt : std::optional<Wide>(a / b));
    // C++'s % takes the sign of a, so b is added and reduced again: -7 mod 3 goes -1, 2, 2. A
    // modulus of zero or below must be refused.
    expect(compute("mod", {A, B}), b <= 0 ? std::nullopt : std::optional<Wide>(((a % b) + b) % b));
    std::optional<Wide> power_mod;
    // For an even or non-positive modulus power_mod stays empty, so powmod has to raise. The same
    // happens for a negative exponent when the base has no inverse. 2^-1 mod 9 uses the inverse 5
    // and gives 5.
    if (c > 0 && c % 2 == 1) {
        const Wide base = ((a % c) + c) % c;
        if (c == 1) {
            power_mod = 0;
        } else if (b >= 0) {
            power_mod = power(base, b, c);
        } else if (std::optional<Wide> inverted = inverse(base, c)) {
            power_mod = power(*inverted, -b, c);
        }
    }
    expect(compute("powmod", {A, B, C}), power_mod);
    // Shifting the magnitude makes -5 >> 1 equal -2, where an arithmetic shift would give -3.
    // Counts below 60 keep the left shift under 2^115, within Wide.
    const Wide magnitude = a < 0 ? -a : a;
    expect(compute("lshift", {A}, count), a < 0 ? -(magnitude << count) : magnitude << count);
    expect(compute("rshift", {A}, count), a < 0 ? -(magnitude >> count) : magnitude >> count);
}

void check_identities(const Number& A, const Number& B, int count) {
    // A refused add, mul or lshift is tolerated in these identities, but once there is a result,
    // the opposite operation must work and restore A.
    if (std::optional<Number> sum = compute("add", {A, B})) {
        std::optional<Number> back = compute("sub", {*sum, B});
        require(back && same(*back, A));
    }
    std::optional<Number> difference = compute("sub", {A, A});
    require(difference && text_of(*difference) == "0");
    const bool b_zero = text_of(B) == "0";
    std::optional<Number> product = compute("mul", {A, B});
    if (product && !b_zero) {
        std::optional<Number> back = compute("div", {*product, B});
        require(back && same(*back, A));
    }
    // Truncating division: A = Q*B + R, |R| < |B|, R zero or of A's sign.
    std::optional<Number> q = compute("div", {A, B});
    require(q.has_value() == !b_zero);
    if (q) {
        std::optional<Number> qb = compute("mul", {*q, B});
        std::optional<Number> r = qb ? compute("sub", {A, *qb}) : std::nullopt;
        require(r.has_value());
        const std::string rt = text_of(*r), at = text_of(A), bt = text_of(B);
        // For A = -7, B = 2: Q = -3, Q*B = -6, R = -1, which has A's sign, and 1 < 2.
        require(rt == "0" || (rt[0] == '-') == (at[0] == '-'));
        std::optional<Number> r_abs = rt[0] == '-' ? compute("unm", {*r}) : r;
        std::optional<Number> b_abs = bt[0] == '-' ? compute("unm", {B}) : std::optional<Number>(B);
        // lt gives a boolean, so it is read straight from the stack and popped below instead of
        // being kept as a Number.
        require(r_abs && b_abs && call("lt", {*r_abs, *b_abs}) && lua_toboolean(state(), -1));
        lua_pop(state(), 1);
    }
    std::optional<Number> twice = compute("unm", {A});
    require(twice.has_value());
    twice = compute("unm", {*twice});
    require(twice && same(*twice, A));
    if (std::optional<Number> up = compute("lshift", {A}, count)) {
        std::optional<Number> down = compute("rshift", {*up}, count);
        require(down && same(*down, A));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    // Past the end this gives 0, so short or empty input still makes a complete run.
    auto byte = [&] { return at < size ? data[at++] : uint8_t{0}; };
    const uint8_t mode = byte();
    const bool small = mode & 1;
    Operand operands[3];
    for (Operand& o : operands) {
        const uint8_t head = byte();
        o.negative = head & 0x80;
        // The top bit of head is the sign, the rest the length: 0 to 7 bytes in small mode, 0 to
        // 64 otherwise. Head 0x85 in small mode asks for a negative number of 5 bytes.
        size_t length = small ? (head & 0x7F) % 8 : (head & 0x7F) % 65;
        while (length-- > 0 && at < size) o.magnitude += static_cast<char>(byte());
    }
    const int count = small ? byte() % 60 : byte() % 200;
    lua_State* L = state();
    const int top = lua_gettop(L);
    const Number A = create(operands[0].text()), B = create(operands[1].text()), C = create(operands[2].text());
    if (small) {
        check_reference(A, B, C, operands[0].wide(), operands[1].wide(), operands[2].wide(), count);
    }
    check_identities(A, B, count);
    // Catches a helper that leaves a value behind in the shared state.
    require(lua_gettop(L) == top);
    for (int ref : kept) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    kept.clear();
    // Collects the numbers just released, so they do not pile up from one input to the next.
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
