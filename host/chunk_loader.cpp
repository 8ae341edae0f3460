#include "host/chunk_loader.h"

#include "host/block_pool.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace kvx::host {

namespace {

// Under the address sanitizer every block stays malloc's, so it can see each one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool pooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif
#else
constexpr bool pooled = true;
#endif

// Held by the allocator of a host state; limit 0 means no bound.
struct AllocationBound {
    size_t limit = 0;
    bool refused = false;
    BlockPool pool{std::realloc};
};

void* bounded_alloc(void* ud, void* block, size_t old_size, size_t new_size) {
    auto* bound = static_cast<AllocationBound*>(ud);
    if (new_size != 0 && bound->limit != 0 && new_size > old_size && new_size > bound->limit) {
        bound->refused = true;
        return nullptr;
    }
    if (pooled) return bound->pool.resize(block, old_size, new_size);
    if (new_size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, new_size);
}

int panic(lua_State* L) {
    fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
    return 0;
}

AllocationBound* bound_of(lua_State* L) {
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == bounded_alloc ? static_cast<AllocationBound*>(ud) : nullptr;
}

// Every element the loader keeps comes from at least one byte of the chunk, and none takes
// more than 16 bytes in memory (a constant slot); strings take their own length. Only the
// interpreter's string table grows with what the state already holds, never past its size.
size_t bound_for(lua_State* L, size_t chunk_size) {
    size_t in_use =
        static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
    return 16 * chunk_size + in_use + 64 * 1024;
}

// The name the loader puts before its own messages.
const char* loader_name(const char* name) {
    if (name[0] == '@' || name[0] == '=') return name + 1;
    if (name[0] == LUA_SIGNATURE[0]) return "binary string";
    return name;
}

// Source text behind the line ends of the lines before it.
struct OffsetText {
    int lines_before;
    const char* text;
    size_t size;
};

const char* read_offset_text(lua_State*, void* data, size_t* size) {
    static const char line_end = '\n';
    auto* source = static_cast<OffsetText*>(data);
    if (source->lines_before > 0) {
        --source->lines_before;
        *size = 1;
        return &line_end;
    }
    *size = source->size;
    source->size = 0;
    return *size != 0 ? source->text : nullptr;
}

}  // namespace

lua_State* new_host_state() {
    auto* bound = new (std::nothrow) AllocationBound;
    if (bound == nullptr) return nullptr;
    lua_State* L = lua_newstate(bounded_alloc, bound);
    if (L == nullptr) {
        delete bound;
        return nullptr;
    }
    lua_atpanic(L, panic);
    return L;
}

void close_host_state(lua_State* L) {
    AllocationBound* bound = bound_of(L);
    lua_close(L);
    delete bound;
}

int load_chunk(lua_State* L, const char* chunk, size_t size, const char* name, int first_line) {
    AllocationBound* bound = bound_of(L);
    bool precompiled = size > 0 && chunk[0] == LUA_SIGNATURE[0];
    if (!precompiled && first_line > 1) {
        OffsetText source{first_line - 1, chunk, size};
        return lua_load(L, read_offset_text, &source, name);
    }
    if (bound == nullptr || !precompiled) return luaL_loadbuffer(L, chunk, size, name);
    bound->limit = bound_for(L, size);
    bound->refused = false;
    int status = luaL_loadbuffer(L, chunk, size, name);
    bound->limit = 0;
    if (status == LUA_ERRMEM && bound->refused) {
        // A vector larger than the rest of the chunk could fill: the loader would reach the
        // chunk's end before filling it.
        lua_pop(L, 1);
        lua_pushfstring(L, "%s: unexpected end in precompiled chunk", loader_name(name));
        status = LUA_ERRSYNTAX;
    }
    return status;
}

}  // namespace kvx::host
