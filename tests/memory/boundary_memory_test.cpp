// The exception boundary when memory stays exhausted: the script still gets the message
// "not enough memory". This program replaces operator new so that a test can refuse it, and
// runs the interpreter on an allocator the test can refuse too.
#include "libex/binding.h"
#include "libex/libraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<bool> refuse{false};

void* lua_allocator(void*, void* block, size_t, size_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (refuse.load()) return nullptr;
    return std::realloc(block, size);
}

}  // namespace

// The replaced pair hands blocks from malloc to free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    void* block = refuse.load() ? nullptr : std::malloc(size ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

// A library function that needs memory for its result (the reversed copy).
TEST(BoundaryMemory, ExhaustedMemoryStillGivesTheMessage) {
    lua_State* L = lua_newstate(lua_allocator, nullptr);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_bin);
    lua_call(L, 0, 0);
    lua_getglobal(L, "bin");
    lua_getfield(L, -1, "str_reverse");
    lua_pushstring(L, std::string(100, 'x').c_str());

    refuse = true;
    const int status = lua_pcall(L, 1, 1, 0);
    refuse = false;

    EXPECT_EQ(status, LUA_ERRRUN);
    ASSERT_EQ(lua_type(L, -1), LUA_TSTRING);
    EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    lua_close(L);
}

}  // namespace
