// md: incremental message digests (USHACTX objects) and PBKDF2 with HMAC-SHA1.
#include "crypto/pbkdf2.h"
#include "crypto/sha.h"
#include "libex/binding.h"
#include "libex/libraries.h"
#include "log/log_printf.h"

#include <sodium/utils.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr const char* kContextType = "USHACTX";

// The context in argument 1, or the bad-argument error "bad USHACTX".
USHAContext* check_context(lua_State* L) {
    USHAContext* context = binding::to_userdata<USHAContext>(L, 1, kContextType);
    if (context == nullptr) luaL_argerror(L, 1, "bad USHACTX");
    return context;
}

[[noreturn]] void raise_code(lua_State* L, const char* operation, int code) {
    binding::raise(L, std::string(operation) + " error: " + std::to_string(code));
}

template <int Which>
int md_new(lua_State* L) {
    auto* context = static_cast<USHAContext*>(lua_newuserdata(L, sizeof(USHAContext)));
    std::memset(context, 0, sizeof *context);
    luaL_getmetatable(L, kContextType);
    lua_setmetatable(L, -2);
    USHAReset(context, Which);
    return 1;
}

int ctx_reset(lua_State* L) {
    USHAContext* context = check_context(L);
    log_printf("ushactx_reset()");
    const int code = USHAReset(context, context->whichSha);
    if (code != USHA_SUCCESS) raise_code(L, "USHAReset", code);
    return 0;
}

int ctx_update(lua_State* L) {
    USHAContext* context = check_context(L);
    const std::string_view data = binding::check_bytes(L, 2);
    const int code = USHAInput(context, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (code != USHA_SUCCESS) raise_code(L, "USHAInput", code);
    return 0;
}

int ctx_final(lua_State* L) {
    USHAContext* context = check_context(L);
    log_printf("ushactx_final()");
    uint8_t digest[USHAMaxHashSize];
    const int code = USHAResult(context, digest);
    if (code != USHA_SUCCESS) raise_code(L, "USHAResult", code);
    const int size = USHAHashSize(context->whichSha);
    log_printf("ushactx_final(): %d\t%b", size, digest, size);
    binding::push_bytes(L, digest, size);
    return 1;
}

// An iteration count from a script number, truncated toward zero; false for a negative
// number, NaN or one of 2^64 and more.
bool to_count(lua_Number number, uint64_t* count) {
    const lua_Number whole = std::trunc(number);
    if (!(whole >= 0) || whole >= 18446744073709551616.0) return false;
    *count = static_cast<uint64_t>(whole);
    return true;
}

struct WipedKey {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    ~WipedKey() {
        if (bytes) sodium_memzero(bytes.get(), size);
    }
};

int md_pkcs5_pbkdf2(lua_State* L) {
    const std::string_view password = binding::check_bytes(L, 1);
    const std::string_view salt = binding::check_bytes(L, 2);
    const lua_Number dklen = luaL_optnumber(L, 3, 8);
    const lua_Number iterations = luaL_optnumber(L, 4, 1);

    // A negative length (or NaN) cannot be allocated; one the block counter cannot reach is
    // refused before anything is allocated.
    const lua_Number length = std::trunc(dklen);
    if (!(length >= 0)) binding::raise(L, "pkcs5_pbkdf2 memory error!");
    if (length > static_cast<lua_Number>(PBKDF2_MAX_KEY)) raise_code(L, "pkcs5_pbkdf2", -1);
    const auto size = static_cast<size_t>(length);
    WipedKey key;
    key.bytes.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!key.bytes) binding::raise(L, "pkcs5_pbkdf2 memory error!");
    key.size = size;

    uint64_t rounds = 0;
    int code = -1;
    if (to_count(iterations, &rounds))
        code = pkcs5_pbkdf2(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                            reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), key.bytes.get(), key.size,
                            rounds);
    if (code != 0) raise_code(L, "pkcs5_pbkdf2", code);
    binding::push_bytes(L, key.bytes.get(), key.size);
    return 1;
}

const luaL_Reg context_methods[] = {
    {"reset", binding::guarded<ctx_reset>},
    {"update", binding::guarded<ctx_update>},
    {"final", binding::guarded<ctx_final>},
    {nullptr, nullptr},
};

const luaL_Reg md_functions[] = {
    {"sha1", md_new<USHA_SHA1>},
    {"sha224", md_new<USHA_SHA224>},
    {"sha256", md_new<USHA_SHA256>},
    {"sha384", md_new<USHA_SHA384>},
    {"sha512", md_new<USHA_SHA512>},
    {"pkcs5_pbkdf2", binding::guarded<md_pkcs5_pbkdf2>},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_md(lua_State* L) {
    luaL_newmetatable(L, kContextType);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, context_methods);
    lua_getfield(L, -1, "final");  // one function value serves both
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);
    luaL_register(L, "md", md_functions);
    return 1;
}
