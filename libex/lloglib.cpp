// The log script library: scripts write records to the process's log and strip the
// formatter's escapes from their own texts.
#include <cstring>
#include <string>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/log/escapes.h"
#include "log/log_sink.h"

namespace {

int log_error(lua_State* L) {
    std::string text = remove_log_escapes(binding::check_bytes(L, 1));
    binding::push_bytes(L, text);
    return 1;
}

// tostring runs before the log is taken, so script code never runs under the log's lock.
// A log known to be open is not opened once more for the test: one open per record.
int log_output(lua_State* L) {
    if (!log_may_write()) return 0;
    int count = lua_gettop(L);
    lua_getglobal(L, "tostring");
    int tostring = lua_gettop(L);
    // Room for the prefix comes first: nothing is allocated while the log is held, so that
    // running out of memory cannot leave the log locked.
    std::string joined(log_prefix_capacity, ' ');
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(L, tostring);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        if (i > 1) joined += '\t';
        // A tostring that returns no text contributes nothing.
        if (text != nullptr) joined.append(text, size);
        lua_pop(L, 1);
    }
    // The record holds the text up to its first zero byte.
    joined.resize(log_prefix_capacity + strlen(joined.c_str() + log_prefix_capacity));
    joined += '\n';
    LogRecordLock record;
    char prefix[log_prefix_capacity];
    size_t prefix_size = log_prefix(prefix);
    size_t start = log_prefix_capacity - prefix_size;
    joined.replace(start, prefix_size, prefix, prefix_size);
    log_write(joined.data() + start, joined.size() - start);
    return 0;
}

int log_canlog(lua_State* L) {
    lua_pushboolean(L, log_can_write());
    return 1;
}

const luaL_Reg log_functions[] = {
    {"error", binding::guarded<log_error>},
    {"output", binding::guarded<log_output>},
    {"canlog", log_canlog},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_log(lua_State* L) {
    luaL_register(L, "log", log_functions);
    // warning and info are the very function error is, not copies of it.
    for (const char* name : {"warning", "info"}) {
        lua_getfield(L, -1, "error");
        lua_setfield(L, -2, name);
    }
    return 1;
}
