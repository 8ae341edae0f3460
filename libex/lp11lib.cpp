// p11: the PKCS#11 vocabulary for scripts. eCK encodes values in the module's own
// representation, CKF holds the flag constants as flags objects, CK, CKA, ... the numeric
// constants by name without their prefix; the global p11 table itself is empty.
#include <cstring>
#include <string>

#include "libex/binding.h"
#include "libex/flags_object.h"
#include "libex/libraries.h"
#include "libex/p11/constants.h"

namespace kvx::p11 {
namespace {

// BYTE, CHAR, UTF8CHAR, BBOOL: only ever 0 or 1.
int encode_byte(lua_State* L) {
    const bool set = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) != 0 : lua_toboolean(L, 1) != 0;
    const char byte = set ? 1 : 0;
    lua_pushlstring(L, &byte, 1);
    return 1;
}

int encode_ulong(lua_State* L) {
    binding::push_bytes(L, ck_ulong_bytes(binding::check_ck_ulong(L, 1)));
    return 1;
}

const char* const byte_encoders[] = {"BYTE", "CHAR", "UTF8CHAR", "BBOOL"};
const char* const ulong_encoders[] = {"ULONG",
                                      "NOTIFICATION",
                                      "SLOT_ID",
                                      "SESSION_HANDLE",
                                      "USER_TYPE",
                                      "STATE",
                                      "OBJECT_HANDLE",
                                      "OBJECT_CLASS",
                                      "HW_FEATURE_TYPE",
                                      "KEY_TYPE",
                                      "CERTIFICATE_TYPE",
                                      "ATTRIBUTE_TYPE",
                                      "MECHANISM_TYPE",
                                      "RV",
                                      "RSA_PKCS_MGF_TYPE",
                                      "RSA_PKCS_OAEP_SOURCE_TYPE",
                                      "EC_KDF_TYPE",
                                      "X9_42_DH_KDF_TYPE",
                                      "RC2_PARAMS",
                                      "MAC_GENERAL_PARAMS",
                                      "EXTRACT_PARAMS",
                                      "PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE",
                                      "PKCS5_PBKDF2_SALT_SOURCE_TYPE",
                                      "LONG"};

void register_encoders(lua_State* L) {
    lua_newtable(L);
    for (const char* name : byte_encoders) {
        const binding::Function encoder = binding::function<encode_byte>(name);
        binding::set_functions(L, &encoder, 1);
    }
    for (const char* name : ulong_encoders) {
        const binding::Function encoder = binding::function<encode_ulong>(name);
        binding::set_functions(L, &encoder, 1);
    }
    lua_setglobal(L, "eCK");
}

// Whether a row belongs to the table, comparing names only where the rows' table pointer
// changes: equal literals share one address, so a table's rows need one comparison.
class TableFilter {
public:
    explicit TableFilter(const char* table) : table_(table) {}
    bool operator()(const Constant& c) {
        if (c.table != last_) {
            last_ = c.table;
            match_ = std::strcmp(c.table, table_) == 0;
        }
        return match_;
    }

private:
    const char* table_;
    const char* last_ = nullptr;
    bool match_ = false;
};

void register_table(lua_State* L, const char* table) {
    // Sized once: growing a table of hundreds of names rehashes it again and again, a cost
    // every start of kvx pays.
    TableFilter in_table(table);
    int count = 0;
    for (const Constant* c = constants_begin(); c != constants_end(); ++c) count += in_table(*c);
    lua_createtable(L, 0, count);
    const bool flags = std::strcmp(table, "CKF") == 0;
    for (const Constant* c = constants_begin(); c != constants_end(); ++c) {
        if (!in_table(*c)) continue;
        if (flags) {
            binding::push_flags(L, c->value);
        } else if (std::strcmp(table, "CK") == 0 && std::strcmp(c->name, "UNAVAILABLE_INFORMATION") == 0) {
            lua_pushnumber(L, -1);
        } else {
            lua_pushnumber(L, c->value);
        }
        lua_setfield(L, -2, c->name);
    }
    lua_setglobal(L, table);
}

}  // namespace
}  // namespace kvx::p11

int luaopen_p11(lua_State* L) {
    kvx::binding::prepare_state(L);
    kvx::p11::register_encoders(L);
    kvx::p11::register_table(L, "CKF");
    for (const char* table : kvx::p11::numeric_tables) kvx::p11::register_table(L, table);
    kvx::binding::open_library(L, "p11", nullptr, 0);
    return 1;
}
