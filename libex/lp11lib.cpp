// p11: the PKCS#11 vocabulary for scripts. eCK encodes values in the module's own
// representation, CKF holds the flag constants as flags objects, CK, CKA, ... the numeric
// constants by name without their prefix; the global p11 table holds strerror.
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
    binding::push_bytes(L, &byte, 1);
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

int strerror_of(lua_State* L) {
    binding::push_bytes(L, ck_rv_text(binding::check_ck_ulong(L, 1)));
    return 1;
}

const binding::Function p11_functions[] = {
    binding::function<strerror_of>("strerror"),
};

// The constant tables, CKF (flags objects) first, in the order they become globals.
constexpr size_t table_count = 1 + sizeof numeric_tables / sizeof numeric_tables[0];
const char* table_name(size_t i) { return i == 0 ? "CKF" : numeric_tables[i - 1]; }

// The table a row belongs to (table_count when none), comparing names only where the rows'
// table pointer changes: equal literals share one address.
class TableIndex {
public:
    size_t operator()(const Constant& c) {
        if (c.table != last_) {
            last_ = c.table;
            index_ = 0;
            while (index_ < table_count && std::strcmp(c.table, table_name(index_)) != 0) ++index_;
        }
        return index_;
    }

private:
    const char* last_ = nullptr;
    size_t index_ = table_count;
};

// One pass over the rows to size the tables, one to fill them: growing a table of hundreds of
// names rehashes it again and again, a cost every start of kvx pays.
void register_tables(lua_State* L) {
    int counts[table_count] = {};
    TableIndex index_of;
    for (const Constant* c = constants_begin(); c != constants_end(); ++c) {
        size_t i = index_of(*c);
        if (i < table_count) ++counts[i];
    }
    const int first = lua_gettop(L) + 1;
    for (size_t i = 0; i < table_count; ++i) lua_createtable(L, 0, counts[i]);
    for (const Constant* c = constants_begin(); c != constants_end(); ++c) {
        size_t i = index_of(*c);
        if (i == table_count) continue;
        if (i == 0) {
            binding::push_flags(L, c->value);
        } else if (std::strcmp(c->table, "CK") == 0 && std::strcmp(c->name, "UNAVAILABLE_INFORMATION") == 0) {
            lua_pushnumber(L, -1);
        } else {
            lua_pushnumber(L, c->value);
        }
        lua_setfield(L, first + static_cast<int>(i), c->name);
    }
    for (size_t i = 0; i < table_count; ++i) {
        lua_pushvalue(L, first + static_cast<int>(i));
        lua_setglobal(L, table_name(i));
    }
    lua_settop(L, first - 1);
}

}  // namespace
}  // namespace kvx::p11

int luaopen_p11(lua_State* L) {
    kvx::binding::prepare_state(L);
    kvx::p11::register_encoders(L);
    kvx::p11::register_tables(L);
    kvx::binding::open_library(L, "p11", kvx::p11::p11_functions);
    return 1;
}
