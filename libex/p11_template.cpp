#include "libex/p11_template.h"

#include "libex/binding.h"

namespace kvx::p11 {

int template_from_table(lua_State* L, int index, CK_ATTRIBUTE* attributes, int capacity) {
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
    luaL_checktype(L, index, LUA_TTABLE);
    lua_newtable(L);
    const int anchor = lua_gettop(L);
    int count = 0;
    int anchored = 0;
    lua_pushnil(L);
    while (count < capacity && lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER) {
            CK_ATTRIBUTE& attribute = attributes[count++];
            attribute.type = binding::wrap_u64(lua_tonumber(L, -2));
            attribute.pValue = nullptr;
            attribute.ulValueLen = 0;
            const int type = lua_type(L, -1);
            size_t size = 0;
            if (type == LUA_TSTRING) {
                attribute.pValue = const_cast<char*>(lua_tolstring(L, -1, &size));
                attribute.ulValueLen = size;
            } else if (type == LUA_TNUMBER) {
                // Converted on a copy, so the table keeps its number; the anchor keeps the
                // text alive (Lua strings do not move).
                lua_pushvalue(L, -1);
                attribute.pValue = const_cast<char*>(lua_tolstring(L, -1, &size));
                attribute.ulValueLen = size;
                lua_rawseti(L, anchor, ++anchored);
            }
        }
        lua_pop(L, 1);
    }
    // Taking the last attribute leaves its key on the stack.
    lua_settop(L, anchor);
    return count;
}

}  // namespace kvx::p11
