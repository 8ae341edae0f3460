// The curl library's open in a process: deferred while libcurl is only found, then a later
// open in the same process goes straight to the entry points.
#include <lua.hpp>

#include "libex/libraries.h"
#include "process_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct State {
    State() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~State() { lua_close(L); }
    void open() {
        lua_pushcfunction(L, luaopen_curl);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        ASSERT_TRUE(lua_istable(L, -1));
        lua_pop(L, 1);
    }
    void run(const char* code) { ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1); }
    lua_State* L;
};

const char* const entry_names[] = {
    "curl_global_init",   "curl_easy_init",      "curl_easy_getinfo", "curl_easy_setopt", "curl_easy_perform",
    "curl_easy_cleanup",  "curl_easy_duphandle", "curl_escape",       "curl_unescape",    "curl_slist_free_all",
    "curl_easy_strerror", "curl_slist_append",   "curl_version",
};

void expect_entry_lines(const std::vector<std::string>& records, size_t from) {
    ASSERT_GE(records.size(), from + 14);
    EXPECT_EQ(records[from], "luaopen_curl: lib curl entries:\n");
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(records[from + 1 + i].rfind(std::string(entry_names[i]) + ": 0x", 0), 0u) << records[from + 1 + i];
    }
}

TEST(CurlLibraryOpen, DeferredThenStraightToTheEntryPoints) {
    State first;
    EXPECT_EQ(logtest::records_added_by([&] { first.open(); }), std::vector<std::string>{});
    const auto bind = logtest::records_added_by([&] { first.run("assert(curl.escape('a b') == 'a%20b')"); });
    ASSERT_GE(bind.size(), 2u);
    EXPECT_EQ(bind[0], "luaopen_curl()\n");
    EXPECT_EQ(bind[1], "luaopen_curl(): loading libcurl\n");
    expect_entry_lines(bind, bind.size() - 14);

    State second;
    const auto again = logtest::records_added_by([&] { second.open(); });
    ASSERT_EQ(again.size(), 15u);
    EXPECT_EQ(again[0], "luaopen_curl()\n");
    expect_entry_lines(again, 1);
    second.run("assert(type(curl._CURLVERSION) == 'string' and curl.unescape('%41') == 'A')");
}

}  // namespace
