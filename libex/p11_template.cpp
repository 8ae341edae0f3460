#include "libex/p11_template.h"

#include "libex/binding.h"

namespace kvx::p11 {

CK_ATTRIBUTE& AttributeArray::add() {
    if (count_ == inline_capacity) more_.assign(inline_, inline_ + inline_capacity);
    ++count_;
    if (count_ <= inline_capacity) return inline_[count_ - 1];
    more_.emplace_back();
    return more_.back();
}

void template_from_table(lua_State* L, int index, AttributeArray* attributes) {
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
    luaL_checktype(L, index, LUA_TTABLE);
    // Every value is anchored, not only the converted numbers: script code that runs before the
    // module is called (a mechanism table's __index, say) may take values out of the template
    // and run the collector. The anchor is made at the first value.
    lua_pushnil(L);
    const int anchor = lua_gettop(L);
    int anchored = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER) {
            CK_ATTRIBUTE& attribute = attributes->add();
            attribute.type = binding::wrap_u64(lua_tonumber(L, -2));
            attribute.pValue = nullptr;
            attribute.ulValueLen = 0;
            const int type = lua_type(L, -1);
            if (type == LUA_TSTRING || type == LUA_TNUMBER) {
                if (anchored == 0) {
                    lua_newtable(L);
                    lua_replace(L, anchor);
                }
                // A number is converted on a copy, so the table keeps its number; Lua strings
                // do not move, so the pointer holds while the anchor does.
                lua_pushvalue(L, -1);
                size_t size = 0;
                attribute.pValue = const_cast<char*>(lua_tolstring(L, -1, &size));
                attribute.ulValueLen = size;
                lua_rawseti(L, anchor, ++anchored);
            }
        }
        lua_pop(L, 1);
    }
}

}  // namespace kvx::p11
