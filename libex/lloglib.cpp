// The log script library: scripts write records to the process's log and strip the
// formatter's escapes from their own texts.
#include <cstring>
#include <string>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/log/escapes.h"
#include "log/log_record.h"
#include "log/log_sink.h"

namespace kvx::log {
namespace {

// log.error, log.warning and log.info: they log nothing, they strip the formatter's escapes.
int strip_escapes(lua_State* L) {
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
    // The whole text is made before the log is taken: nothing is allocated while it is
    // held, so running out of memory cannot leave the log locked.
    std::string joined;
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
    joined.resize(strlen(joined.c_str()));
    joined += '\n';
    LogRecord record;
    record.write(joined);
    return 0;
}

int log_canlog(lua_State* L) {
    lua_pushboolean(L, log_can_write());
    return 1;
}

const binding::Function log_functions[] = {
    binding::function<strip_escapes>("error"),
    binding::function<log_output>("output"),
    binding::function<log_canlog>("canlog"),
};

}  // namespace
}  // namespace kvx::log

int luaopen_log(lua_State* L) {
    kvx::binding::open_library(L, "log", kvx::log::log_functions);
    // warning and info are the very function error is, not copies of it.
    for (const char* name : {"warning", "info"}) {
        lua_getfield(L, -1, "error");
        lua_setfield(L, -2, name);
    }
    return 1;
}
