// der: split byte strings into tag-length-value objects and wrap content into one. Tags are
// the identifier bytes as one number (0x30, 0x9F7F). Strict parsing raises on a malformed
// object; lenient parsing returns the objects before it.
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "libex/binding.h"
#include "libex/der/der.h"
#include "libex/libraries.h"

namespace kvx::der {
namespace {

int parse(lua_State* L) {
    std::string_view data = binding::check_bytes(L, 1);
    const bool strict = binding::opt_flag(L, 2);
    Walk w = walk(data);
    if (strict && w.error != Error::none) binding::raise(L, error_message(w));
    lua_createtable(L, static_cast<int>(std::min<size_t>(w.objects.size(), INT_MAX)), 0);
    int index = 0;
    for (const Object& object : w.objects) {
        lua_createtable(L, 0, 2);
        lua_pushnumber(L, object.tag);
        lua_setfield(L, -2, "tag");
        binding::push_bytes(L, data.substr(object.offset, object.size));
        lua_setfield(L, -2, "value");
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

int build(lua_State* L) {
    // Truncated toward zero, the tag is a whole identifier of one to three bytes.
    const auto tag = static_cast<uint32_t>(binding::check_integer_in(L, 1, 0, 0xFFFFFF, "bad tag number"));
    const TagCheck check = check_tag(tag);
    if (check == TagCheck::high_tag) binding::raise(L, "unsupported high tag number");
    if (check == TagCheck::bad) binding::raise(L, "bad tag number");
    const int top = lua_gettop(L);
    uint64_t size = 0;
    for (int i = 2; i <= top; ++i) size += binding::check_bytes(L, i).size();
    std::string object;
    if (!encode_header(tag, size, &object)) binding::raise(L, "der object too long");
    object.reserve(object.size() + size);
    for (int i = 2; i <= top; ++i) object += binding::check_bytes(L, i);
    binding::push_bytes(L, object);
    return 1;
}

const binding::Function der_functions[] = {
    binding::function<parse>("parse"),
    binding::function<build>("build"),
};

}  // namespace
}  // namespace kvx::der

int luaopen_der(lua_State* L) {
    kvx::binding::open_library(L, "der", kvx::der::der_functions);
    return 1;
}
