// compression: one-shot zlib streams and Adler-32 for scripts.
#include <lua.hpp>

#include <cstdint>
#include <string>

#include "libex/binding.h"
#include "libex/compression/zlib_stream.h"
#include "libex/libraries.h"

namespace kvx::compression {
namespace {

// The caller's output size: its integer part, 0 (let the stream choose) when not positive.
uint64_t output_size_argument(lua_State* L, int index) {
    lua_Number n = luaL_optnumber(L, index, 0);
    if (!(n >= 1)) return 0;
    if (n >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(n);
}

// process(data, decompress, dictionary, size): the bytes made, or nil when the stream fails.
int compression_process(lua_State* L) {
    std::string_view data = binding::check_bytes(L, 1);
    bool decompress = binding::opt_flag(L, 2);
    std::string_view dictionary = binding::opt_bytes(L, 3);
    uint64_t size = output_size_argument(L, 4);
    Outcome outcome = process(data, decompress, dictionary, size);
    switch (outcome.status) {
    case Status::Ok:
        binding::push_bytes(L, outcome.output);
        return 1;
    case Status::OutOfMemory:
        binding::raisef(L, "ERROR: decompress: OUT OF MEMORY allocating %d", outcome.failed_size);
    case Status::Failed:
        break;
    }
    lua_pushnil(L);
    return 1;
}

int compression_adler32(lua_State* L) {
    lua_pushnumber(L, adler32(binding::check_bytes(L, 1)));
    return 1;
}

const binding::Function compression_functions[] = {
    binding::function<compression_process>("process"),
    binding::function<compression_adler32>("adler32"),
};

}  // namespace
}  // namespace kvx::compression

int luaopen_compression(lua_State* L) {
    kvx::binding::open_library(L, "compression", kvx::compression::compression_functions);
    return 1;
}
