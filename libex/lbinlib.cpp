// bin: tools for the binary strings of smart-card work (the flags object, unpack, tobin,
// mask_compare, crc16, str_reverse, Base64, hex). Every function is pure and raises on misuse.
#include <climits>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>

#include "libex/binding.h"
#include "libex/bin/base64.h"
#include "libex/bin/crc16.h"
#include "libex/bin/hex.h"
#include "libex/bin/numbers.h"
#include "libex/bin/unpack.h"
#include "libex/flags_object.h"
#include "libex/libraries.h"

namespace kvx::bin {
namespace {

int new_flags(lua_State* L) {
    uint32_t value = 0;
    if (lua_isnumber(L, 1)) {
        value = binding::wrap_u32(lua_tonumber(L, 1));
    } else if (!flags_from_text(binding::check_bytes(L, 1), &value)) {
        luaL_argerror(L, 1, "bad string value");
    }
    binding::push_flags(L, value);
    return 1;
}

// Big-endian unless exactly three arguments are given and the third is a boolean or a number.
bool unpack_big_endian(lua_State* L) {
    if (lua_gettop(L) != 3) return true;
    if (lua_type(L, 3) == LUA_TBOOLEAN) return lua_toboolean(L, 3) != 0;
    if (lua_type(L, 3) == LUA_TNUMBER) return (binding::wrap_u32(lua_tonumber(L, 3)) & 0xFF) != 0;
    return true;
}

int unpack_values(lua_State* L) {
    std::string_view format = binding::check_bytes(L, 1);
    std::string_view data = binding::check_bytes(L, 2);
    UnpackResult result = unpack(format, data, unpack_big_endian(L));
    switch (result.error) {
    case UnpackError::invalid_option: {
        std::string message = "invalid option to `unpack' ";
        if (result.option > 0) message += static_cast<char>(result.option);
        binding::raise(L, message);
    }
    case UnpackError::too_short:
        binding::raise(L, "buffer too short to `unpack'");
    case UnpackError::none:
        break;
    }
    // The interpreter's stack for a C function is limited; a long format must not overrun it.
    if (result.values.size() > static_cast<size_t>(INT_MAX) ||
        !lua_checkstack(L, static_cast<int>(result.values.size())))
        binding::raise(L, "too many results to `unpack'");
    for (double v : result.values) lua_pushnumber(L, v);
    return static_cast<int>(result.values.size());
}

int mask_compare(lua_State* L) {
    std::string_view a = binding::check_bytes(L, 1);
    std::string_view b = binding::check_bytes(L, 2);
    std::string_view mask = binding::check_bytes(L, 3);
    bool equal = a.size() == b.size() && a.size() == mask.size();
    for (size_t i = 0; equal && i < a.size(); ++i) equal = ((a[i] ^ b[i]) & mask[i]) == 0;
    lua_pushboolean(L, equal);
    return 1;
}

int tobin(lua_State* L) {
    uint32_t value = binding::wrap_u32(lua_tonumber(L, 1));
    lua_Number len = luaL_optnumber(L, 2, 4);
    // Truncated toward zero; negative lengths (and NaN) count as more than 4.
    size_t count = (len > -1 && len < 4) ? static_cast<size_t>(len) : 4;
    char bytes[4];
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    binding::push_bytes(L, bytes, count);
    return 1;
}

int crc16_of(lua_State* L) {
    std::string_view data = binding::check_bytes(L, 1);
    uint16_t crc = crc16(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (binding::opt_flag(L, 2)) {
        const char bytes[2] = {static_cast<char>(crc >> 8), static_cast<char>(crc)};
        binding::push_bytes(L, bytes, 2);
    } else {
        lua_pushnumber(L, crc);
    }
    return 1;
}

int str_reverse(lua_State* L) {
    std::string_view s = binding::check_bytes(L, 1);
    binding::push_bytes(L, std::string(s.rbegin(), s.rend()));
    return 1;
}

// The result is written into a buffer that is not filled first, then copied once into the
// script's string: the interpreter makes strings only from bytes that exist.
int b64enc(lua_State* L) {
    std::string_view in = binding::check_bytes(L, 1);
    size_t size = base64_encoded_size(in.size());
    std::unique_ptr<char[]> out(new char[size ? size : 1]);
    base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.get());
    binding::push_bytes(L, out.get(), size);
    return 1;
}

int b64dec(lua_State* L) {
    std::string_view in = binding::check_bytes(L, 1);
    std::unique_ptr<unsigned char[]> out(new unsigned char[base64_decoded_bound(in.size())]);
    binding::push_bytes(L, out.get(), base64_decode(in.data(), in.size(), out.get()));
    return 1;
}

int hex(lua_State* L) {
    std::string_view bytes = binding::check_bytes(L, 1);
    std::string_view separator = binding::opt_bytes(L, 2);
    binding::push_bytes(L, hex_encode(bytes, separator));
    return 1;
}

int unhex(lua_State* L) {
    HexDecoded decoded = hex_decode(binding::check_bytes(L, 1));
    if (decoded.bad_position != 0) binding::raisef(L, "bad hex digit at position %d", decoded.bad_position);
    binding::push_bytes(L, decoded.bytes);
    return 1;
}

const binding::Function bin_functions[] = {
    binding::function<new_flags>("flags"),
    binding::function<unpack_values>("unpack"),
    binding::function<mask_compare>("mask_compare"),
    binding::function<tobin>("tobin"),
    binding::function<crc16_of>("crc16"),
    binding::function<str_reverse>("str_reverse"),
    binding::function<b64dec>("b64dec"),
    binding::function<b64enc>("b64enc"),
    binding::function<hex>("hex"),
    binding::function<unhex>("unhex"),
};

}  // namespace

}  // namespace kvx::bin

int luaopen_bin(lua_State* L) {
    kvx::binding::push_flags_metatable(L);
    lua_pop(L, 1);
    kvx::binding::open_library(L, "bin", kvx::bin::bin_functions);
    return 1;
}
