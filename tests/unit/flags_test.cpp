// The flags object as another library uses it: pushed from C++, possibly before bin opens.
#include "libex/flags_object.h"
#include "libex/libraries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kvx;

namespace {

struct StateCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

std::string run(lua_State* L, const char* code) {
    if (luaL_dostring(L, code) != 0) return std::string("error: ") + lua_tostring(L, -1);
    std::string result = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_settop(L, 0);
    return result;
}

TEST(Flags, PushedFromCxxBeforeAndAfterTheLibraryOpens) {
    std::unique_ptr<lua_State, StateCloser> state(luaL_newstate());
    lua_State* L = state.get();
    luaL_openlibs(L);
    kvx::binding::push_flags(L, 0x1F);
    lua_setglobal(L, "early");
    lua_pushcfunction(L, luaopen_bin);
    lua_call(L, 0, 0);
    kvx::binding::push_flags(L, 0x0C);
    lua_setglobal(L, "late");

    EXPECT_EQ(run(L, "return tostring(early)"), "flags(0x0000001F)");
    EXPECT_EQ(run(L, "return (early * late).ashex"), "0000000C");
    EXPECT_EQ(run(L, "return tostring(early == bin.flags(31) and late[bin.flags(4)])"), "true");
    EXPECT_EQ(run(L, "return tostring(getmetatable(early) == getmetatable(bin.flags(0)))"), "true");

    kvx::binding::push_flags(L, 0xFFFFFFFF);
    ASSERT_NE(kvx::binding::to_flags(L, -1), nullptr);
    EXPECT_EQ(*kvx::binding::to_flags(L, -1), 0xFFFFFFFFu);
    lua_newuserdata(L, sizeof(uint32_t));
    EXPECT_EQ(kvx::binding::to_flags(L, -1), nullptr);  // a userdata without the metatable
    lua_pushnumber(L, 5);
    EXPECT_EQ(kvx::binding::to_flags(L, -1), nullptr);
    EXPECT_EQ(lua_gettop(L), 3);  // to_flags leaves the stack as it was
}

}  // namespace
