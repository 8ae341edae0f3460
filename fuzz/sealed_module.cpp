// Sealed modules, end to end short of running them. Input that starts with the sealed header
// is opened as a sealed file; any other input is sealed as a script text, which must open
// back to exactly itself. Whatever opens is loaded as a chunk, source or precompiled, in the
// host's own state with its allocation bound.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/chunk_loader.h"
#include "host/sealed_module.h"

using namespace kvx;
using namespace kvx::host;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void load(const char* text, size_t size) {
    static lua_State* L = new_host_state();
    require(L != nullptr);
    int status = load_chunk(L, text, size, "m.kvx");
    require(status == 0 ? lua_isfunction(L, -1) : lua_isstring(L, -1));
    lua_settop(L, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (has_sealed_header(bytes, size)) {
        DecipheredModule module(bytes, size);
        if (module.opened()) {
            require(module.text_size() <= size - sealed_header_size - 8);
            load(module.text(), module.text_size());
        }
        return 0;
    }
    std::vector<uint8_t> sealed;
    require(seal_module(data, size, sealed));
    require(sealed.size() == sealed_header_size + (size + 8) / 8 * 8 + 8);
    DecipheredModule module(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    require(module.opened() && module.text_size() == size && std::memcmp(module.text(), data, size) == 0);
    load(module.text(), module.text_size());
    return 0;
}
