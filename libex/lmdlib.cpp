// md: incremental message digests (USHACTX objects) and PBKDF2 with HMAC-SHA1.
#include "crypto/pbkdf2.h"
#include "crypto/sha.h"
#include "libex/binding.h"
#include "libex/libraries.h"
#include "log/log_printf.h"

#include "crypto/secret.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kvx::md {
namespace {

constexpr binding::Class<USHAContext> context_class{"USHACTX"};

// The context in argument 1, or the bad-argument error "bad USHACTX".
USHAContext* check_context(lua_State* L) { return binding::check_object(L, 1, context_class, "bad USHACTX"); }

[[noreturn]] void raise_code(lua_State* L, const char* operation, int code) {
    binding::raisef(L, "%s error: %d", operation, code);
}

template <int Which> int md_new(lua_State* L) {
    USHAReset(binding::new_object(L, context_class), Which);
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
    log_caller_printf("ushactx_final", "%d\t%b", size, digest, size);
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
    SecretBuffer key(size);
    if (!key) binding::raise(L, "pkcs5_pbkdf2 memory error!");

    uint64_t rounds = 0;
    int code = -1;
    if (to_count(iterations, &rounds))
        code = pkcs5_pbkdf2(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                            reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), key.data(), key.size(), rounds);
    if (code != 0) raise_code(L, "pkcs5_pbkdf2", code);
    binding::push_bytes(L, key.data(), key.size());
    return 1;
}

const binding::Function context_methods[] = {
    binding::function<ctx_reset>("reset"),
    binding::function<ctx_update>("update"),
    binding::function<ctx_final>("final"),
};

const binding::Function md_functions[] = {
    binding::function<md_new<USHA_SHA1>>("sha1"),     binding::function<md_new<USHA_SHA224>>("sha224"),
    binding::function<md_new<USHA_SHA256>>("sha256"), binding::function<md_new<USHA_SHA384>>("sha384"),
    binding::function<md_new<USHA_SHA512>>("sha512"), binding::function<md_pkcs5_pbkdf2>("pkcs5_pbkdf2"),
};

}  // namespace
}  // namespace kvx::md

int luaopen_md(lua_State* L) {
    using namespace kvx::md;
    kvx::binding::define_class(L, context_class.name, context_methods);
    lua_getfield(L, -1, "final");  // one function value serves both
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);
    kvx::binding::open_library(L, "md", md_functions);
    return 1;
}
