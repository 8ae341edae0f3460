// p11wrap: loads PKCS#11 modules and wraps each in a P11_LIB object whose methods call the
// module. Every method answers the module's CK_RV first; its values follow only after a 0.
// Argument errors raise; module failures and faults inside the module are results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libex/binding.h"
#include "libex/flags_object.h"
#include "libex/libraries.h"
#include "libex/p11_template.h"
#include "libex/p11wrap/buffer_operations.h"
#include "libex/p11wrap/mechanism.h"
#include "libex/p11wrap/module.h"
#include "libex/p11wrap/operations.h"
#include "log/log_printf.h"
#include "platform/os_version.h"

namespace kvx::p11wrap {
namespace {

// Binds the C++ type Module to the class name P11_LIB. luaopen_p11wrap defines the class under the
// same name, and to_object, is_ended, new_object and end_object below take this constant to
// recognise the object.
constexpr binding::Class<Module> lib_class{"P11_LIB"};

// A closed object has ended: it is still a P11_LIB for the messages, but holds nothing.
const Module& check_open_lib(lua_State* L) {
    // to_object gives null both for an ended object and for a value of another type. is_ended
    // tells the two apart: a foreign value is an argument error, an ended object gets the "closed"
    // message. An object that exists but has no module loaded counts as closed too.
    Module* module = binding::to_object(L, 1, lib_class);
    if (module == nullptr && !binding::is_ended(L, 1, lib_class)) luaL_argerror(L, 1, "bad P11_LIB");
    if (module == nullptr || module->closed()) binding::raise(L, "P11 LIB closed!");
    return *module;
}

CK_ULONG check_ulong(lua_State* L, int index) { return binding::check_ck_ulong(L, index); }

// A missing argument becomes a default OptionalText, while an empty string that is present keeps
// its pointer with size 0. The PIN methods rely on this difference between no PIN and an empty
// PIN.
OptionalText opt_text(lua_State* L, int index) {
    bool present = false;
    std::string_view text = binding::opt_bytes(L, index, &present);
    return present ? OptionalText{text.data(), text.size()} : OptionalText{};
}

// Returns the count of Lua results, so a method that answers nothing but the CK_RV can end with a
// return of this call.
int push_rv(lua_State* L, CK_RV rv) { return binding::push_ck_rv(L, rv); }

// Pushes the CK_RV; true when the method's own results follow.
bool push_rv_ok(lua_State* L, CK_RV rv) {
    // The code is pushed on failure as well. A caller therefore returns 1 on false, and on true
    // pushes its values above the code and counts them in, as in return 2.
    binding::push_ck_rv(L, rv);
    return rv == CKR_OK;
}

// PKCS#11 marks an unknown count with a CK_ULONG of all one bits, which as a Lua number would be a
// huge value near 1.8e19. It becomes -1, the same number that the p11 library gives scripts as
// CK.UNAVAILABLE_INFORMATION, so the two compare equal.
void push_counter(lua_State* L, CK_ULONG value) {
    lua_pushnumber(L, value == CK_UNAVAILABLE_INFORMATION ? -1 : static_cast<lua_Number>(value));
}

// Expects the table to fill on the top of the stack. Once the value is pushed the table sits at
// -2, and setting the field pops the value, so the table is on top again for the next call. The
// other set_ helpers keep the same rule.
void set_counter(lua_State* L, const char* field, CK_ULONG value) {
    push_counter(L, value);
    lua_setfield(L, -2, field);
}

// Flags reach the script as a flags object, not a number. CK_FLAGS is as wide as unsigned long,
// and just its low 32 bits are kept: 0x100000004 would arrive as 4.
void set_flags(lua_State* L, CK_FLAGS flags) {
    binding::push_flags(L, static_cast<uint32_t>(flags));
    lua_setfield(L, -2, "flags");
}

// The size comes from the array type, since PKCS#11 text fields are padded with blanks and have no
// terminating zero. A 32 byte label therefore arrives as 32 bytes, padding included, and trimming
// is left to the script.
template <size_t N> void set_text(lua_State* L, const char* field, const unsigned char (&text)[N]) {
    binding::push_bytes(L, text, N);
    lua_setfield(L, -2, field);
}

// Builds a nested table with major and minor. At the last step that table is on top and its parent
// at -2, so the version is stored in the parent and popped.
void set_version(lua_State* L, const char* field, const CK_VERSION& version) {
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, version.major);
    lua_setfield(L, -2, "major");
    lua_pushnumber(L, version.minor);
    lua_setfield(L, -2, "minor");
    lua_setfield(L, -2, field);
}

// Lua arrays start at 1, so values[0] goes to index 1. An empty vector gives an empty table, not
// nil, and a script can loop over the result without a test.
template <typename T> void push_array(lua_State* L, const std::vector<T>& values) {
    lua_createtable(L, static_cast<int>(values.size()), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        lua_pushnumber(L, static_cast<lua_Number>(values[i]));
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

// The format must hold one %s for the name. The message is built as a Lua string, so Lua owns its
// memory when the error leaves this function.
[[noreturn]] void parameter_error(lua_State* L, int index, const char* format, const char* name) {
    lua_pushfstring(L, format, name);
    luaL_argerror(L, index, lua_tostring(L, -1));
    std::abort();  // luaL_argerror does not return
}

// The named fields of a structured parameter (the table on the top of the stack) for the form;
// each field's value is left on the stack, so its bytes live until the method returns.
void check_parameter_fields(lua_State* L, int index, ParameterForm form, FieldValues* values) {
    // The index is kept as an absolute number because the pushes below move the table away from
    // the top.
    const int table = lua_gettop(L);
    const FormFields fields = form_fields(form);
    // The first pass looks at the keys alone and refuses any name the form doesn't have. A
    // misspelled field thus raises an error instead of being dropped without notice.
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // Drops the value and leaves the key on top, where the next lua_next call expects it.
        lua_pop(L, 1);
        bool known = false;
        // The type is tested before lua_tostring, because that call turns a number key into a
        // string in place and would confuse lua_next. A key that is not a string stays unknown.
        if (lua_type(L, -1) == LUA_TSTRING) {
            const char* key = lua_tostring(L, -1);
            for (size_t i = 0; i < fields.count && !known; ++i) known = std::strcmp(key, fields.fields[i].name) == 0;
        }
        if (!known) {
            // Converts a copy, so the key itself is left alone. A key of 1 is reported as '1'; a
            // boolean key has no string form and is reported as '?'.
            lua_pushvalue(L, -1);
            const char* key = lua_tostring(L, -1);
            parameter_error(L, index, "unknown mechanism parameter field '%s'", key != nullptr ? key : "?");
        }
    }
    for (size_t i = 0; i < fields.count; ++i) {
        const ParameterField& field = fields.fields[i];
        // lua_getfield honours __index, while the key check above sees the table's own keys alone.
        // A field supplied by a metatable is therefore accepted here.
        lua_getfield(L, table, field.name);
        const int type = lua_type(L, -1);
        // An absent field is not an error at this point. Its present mark is not set, which lets
        // set_structure tell a missing field from one given as 0 or as an empty string.
        if (type == LUA_TNIL) continue;
        values->present[i] = true;
        if (field.kind == FieldKind::number) {
            if (type != LUA_TNUMBER)
                parameter_error(L, index, "mechanism parameter field '%s' must be a number", field.name);
            values->numbers[i] = binding::wrap_u64(lua_tonumber(L, -1));
        } else {
            if (type != LUA_TSTRING)
                parameter_error(L, index, "mechanism parameter field '%s' must be a string", field.name);
            size_t size = 0;
            const char* bytes = lua_tolstring(L, -1, &size);
            values->bytes[i] = std::string_view(bytes, size);
        }
    }
}

// The mechanism table: its type, and a parameter that is bytes or (for the structures that
// hold pointers) a table of named fields. What the parameter points to is left on the stack,
// so it lives until the method returns even when an __index function made it. Such a function
// may also have closed the object, so it is checked again before the module is called.
void check_mechanism(lua_State* L, const Module& module, int index, Mechanism* mechanism, bool with_parameter = true) {
    luaL_checktype(L, index, LUA_TTABLE);
    lua_getfield(L, index, "mechanism");
    // A missing mechanism field, or one that is not a number, gives type 0 without an error. A
    // numeric string such as "1" counts as not a number here.
    const CK_MECHANISM_TYPE type = lua_type(L, -1) == LUA_TNUMBER ? binding::wrap_u64(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    *mechanism->get() = CK_MECHANISM{type, nullptr, 0};
    // The key generation methods pass false. The parameter field is then not read at all, and the
    // mechanism goes to the module with a null parameter of length 0.
    if (with_parameter) {
        lua_getfield(L, index, "parameter");
        // Exact types are compared, so a number is not taken as bytes. A parameter that is neither
        // string nor table, nil included, leaves the mechanism without one.
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t size = 0;
            // The length comes from Lua rather than from a terminator, so parameters with zero
            // bytes inside, such as an IV, stay whole.
            const char* bytes = lua_tolstring(L, -1, &size);
            mechanism->set_bytes(std::string_view(bytes, size));
        } else if (lua_type(L, -1) == LUA_TTABLE) {
            const ParameterForm form = parameter_form(type);
            if (form == ParameterForm::none) {
                // The longest message fits: 12 characters up to 0x, 16 hex digits, 25 characters
                // after them and the final zero make 54 bytes.
                char text[80];
                std::snprintf(text, sizeof text, "mechanism 0x%lX takes no parameter table", type);
                luaL_argerror(L, index, text);
            }
            FieldValues values;
            check_parameter_fields(L, index, form, &values);
            mechanism->set_structure(form, values);
        }
    }
    // Argument 1 is looked up afresh and compared by address. If the object has ended, to_object
    // gives null and the comparison alone decides, so module.closed() is not evaluated on an
    // object that is gone.
    if (binding::to_object(L, 1, lib_class) != &module || module.closed()) binding::raise(L, "P11 LIB closed!");
}

// ---- loading ----

int load(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    // Both flags may be left out; they go to load_module unchanged.
    const bool try_own_folder = binding::opt_flag(L, 2);
    const bool skip_probe = binding::opt_flag(L, 3);
    // The object exists (closed) before the module is loaded, so a failure below leaks nothing.
    Module* module = binding::new_object(L, lib_class);
    const std::string error = load_module(path, try_own_folder, skip_probe, module);
    // A failed load raises the text from load_module and gives no CK_RV. A script that gets a
    // value back from load therefore holds an object whose load reported no error.
    if (!error.empty()) binding::raise(L, error);
    return 1;
}

// The first result is a constant, the second is asked from the platform layer. lua_pushstring
// copies its text, so the temporary string may end with the statement.
int osname(lua_State* L) {
    lua_pushstring(L, "linux");
    lua_pushstring(L, os_machine_name().c_str());
    return 2;
}

// Does its own type check instead of using check_open_lib, because closing an object that is
// already closed is allowed and must not raise.
int close(lua_State* L) {
    if (binding::to_object(L, 1, lib_class) == nullptr && !binding::is_ended(L, 1, lib_class))
        luaL_argerror(L, 1, "bad P11_LIB");
    const bool finalize = binding::opt_flag(L, 2);
    // The address of the value inside the Lua block, taken before the object ends. It serves both
    // paths below, since the block itself outlives the Module in it for as long as the script's
    // argument is on the stack.
    const void* object = &binding::tagged_block(L, 1, lib_class)->value;
    const auto close_it = [finalize, object](Module& module) { close_module(&module, finalize, object); };
    // A second close finds the object ended: only the request is logged.
    if (!binding::end_object(L, 1, lib_class, close_it)) {
        // An ended object has no Module left to hand over, so a default one takes its place and
        // the same lambda serves both cases.
        Module closed;
        close_it(closed);
    }
    // The script gets no result from close, not even a CK_RV.
    return 0;
}

// Runs through finalise_object when Lua collects the object. It takes the release_module path, not
// close_module, so no finalize argument from a script plays a part.
void collect(Module& module) { release_module(&module); }

// Goes through check_open_lib like the other methods, so turning a closed object into text raises
// "P11 LIB closed!" instead of giving a string.
int tostring(lua_State* L) {
    const Module& module = check_open_lib(L);
    // snprintf cuts a text that is too long and still ends it with a zero, so a very long path
    // shortens the output and cannot run past the buffer.
    char text[64 + 4096];
    std::snprintf(text, sizeof text, "P11_LIB(lib:0x%08lX, path:'%s' func:0x%08lX, finalize:%u)",
                  reinterpret_cast<unsigned long>(module.library), module.path.empty() ? "<NULL>" : module.path.c_str(),
                  reinterpret_cast<unsigned long>(module.functions), module.finalize);
    lua_pushstring(L, text);
    return 1;
}

// ---- slots, tokens and sessions ----

int get_slot_list(lua_State* L) {
    const Module& module = check_open_lib(L);
    std::vector<CK_SLOT_ID> slots;
    // The p11wrap:: prefix is needed: it selects the function of the enclosing namespace that
    // calls the module, while the bare name would find this Lua method itself. The same holds for
    // the methods below that share a name with their counterpart.
    CK_RV rv = p11wrap::get_slot_list(module, binding::opt_flag(L, 2), &slots);
    if (!push_rv_ok(L, rv)) return 1;
    push_array(L, slots);
    return 2;
}

int get_slot_info(lua_State* L) {
    const Module& module = check_open_lib(L);
    // Zeroed first, so a field that is not filled in during the call reads as 0 or as zero bytes,
    // not as leftover memory.
    CK_SLOT_INFO info{};
    CK_RV rv = p11wrap::get_slot_info(module, check_ulong(L, 2), &info);
    if (!push_rv_ok(L, rv)) return 1;
    lua_createtable(L, 0, 5);
    set_text(L, "slotDescription", info.slotDescription);
    set_text(L, "manufacturerID", info.manufacturerID);
    set_flags(L, info.flags);
    set_version(L, "hardwareVersion", info.hardwareVersion);
    set_version(L, "firmwareVersion", info.firmwareVersion);
    return 2;
}

// Argument 2 is a slot ID, as the token is addressed through its slot and no session is needed.
// The table is sized for its 18 fields up front.
int get_token_info(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_TOKEN_INFO info{};
    CK_RV rv = p11wrap::get_token_info(module, check_ulong(L, 2), &info);
    if (!push_rv_ok(L, rv)) return 1;
    lua_createtable(L, 0, 18);
    set_text(L, "label", info.label);
    set_text(L, "manufacturerID", info.manufacturerID);
    set_text(L, "model", info.model);
    set_text(L, "serialNumber", info.serialNumber);
    set_flags(L, info.flags);
    // The counts and memory sizes use set_counter because tokens may decline to report them; the
    // script then sees -1. A 0 stays 0, which for the two maximum session counts means no
    // practical limit in PKCS#11.
    set_counter(L, "ulMaxSessionCount", info.ulMaxSessionCount);
    set_counter(L, "ulSessionCount", info.ulSessionCount);
    set_counter(L, "ulMaxRwSessionCount", info.ulMaxRwSessionCount);
    set_counter(L, "ulRwSessionCount", info.ulRwSessionCount);
    set_counter(L, "ulMaxPinLen", info.ulMaxPinLen);
    set_counter(L, "ulMinPinLen", info.ulMinPinLen);
    set_counter(L, "ulTotalPublicMemory", info.ulTotalPublicMemory);
    set_counter(L, "ulFreePublicMemory", info.ulFreePublicMemory);
    set_counter(L, "ulTotalPrivateMemory", info.ulTotalPrivateMemory);
    set_counter(L, "ulFreePrivateMemory", info.ulFreePrivateMemory);
    set_version(L, "hardwareVersion", info.hardwareVersion);
    set_version(L, "firmwareVersion", info.firmwareVersion);
    // By PKCS#11 this field has a meaning just for tokens with a clock, which the flags tell. The
    // 16 bytes are passed on without looking at that flag.
    set_text(L, "utcTime", info.utcTime);
    return 2;
}

int get_mechanism_list(lua_State* L) {
    const Module& module = check_open_lib(L);
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    CK_RV rv = p11wrap::get_mechanism_list(module, check_ulong(L, 2), &mechanisms);
    if (!push_rv_ok(L, rv)) return 1;
    // Gives the mechanism types as a plain array of numbers; any of them can be passed to
    // get_mechanism_info as argument 3.
    push_array(L, mechanisms);
    return 2;
}

int get_mechanism_info(lua_State* L) {
    const Module& module = check_open_lib(L);
    // Read in its own statement because C++ leaves the order of evaluating call arguments open.
    // This way a bad argument 2 is reported before a bad argument 3. Other methods here read their
    // leading arguments the same way.
    const CK_SLOT_ID slot = check_ulong(L, 2);
    CK_MECHANISM_INFO info{};
    CK_RV rv = p11wrap::get_mechanism_info(module, slot, check_ulong(L, 3), &info);
    if (!push_rv_ok(L, rv)) return 1;
    lua_createtable(L, 0, 3);
    set_flags(L, info.flags);
    // Whether key sizes count bits or bytes depends on the mechanism, so the numbers go out
    // without conversion.
    set_counter(L, "ulMinKeySize", info.ulMinKeySize);
    set_counter(L, "ulMaxKeySize", info.ulMaxKeySize);
    return 2;
}

int open_session(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SLOT_ID slot = check_ulong(L, 2);
    CK_SESSION_HANDLE session = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION for a session to open, hence the default. A given
    // argument replaces the default and is not added to it: for a read-write session the script
    // passes CKF_RW_SESSION plus CKF_SERIAL_SESSION, 2 + 4 = 6.
    CK_RV rv = p11wrap::open_session(module, slot, binding::opt_ck_ulong(L, 3, CKF_SERIAL_SESSION), &session);
    if (!push_rv_ok(L, rv)) return 1;
    lua_pushnumber(L, static_cast<lua_Number>(session));
    return 2;
}

int close_session(lua_State* L) {
    const Module& module = check_open_lib(L);
    return push_rv(L, p11wrap::close_session(module, check_ulong(L, 2)));
}

// Argument 2 is a slot ID here, unlike close_session, which takes a session handle.
int close_all_sessions(lua_State* L) {
    const Module& module = check_open_lib(L);
    return push_rv(L, p11wrap::close_all_sessions(module, check_ulong(L, 2)));
}

int login(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_USER_TYPE user = check_ulong(L, 3);
    // The PIN may be left out, as PKCS#11 allows for tokens with their own PIN entry, such as a
    // reader with a keypad. A wrong PIN is an ordinary result code, not a raised error.
    return push_rv(L, p11wrap::login(module, session, user, opt_text(L, 4)));
}

int logout(lua_State* L) {
    const Module& module = check_open_lib(L);
    return push_rv(L, p11wrap::logout(module, check_ulong(L, 2)));
}

int get_session_info(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_SESSION_INFO info{};
    CK_RV rv = p11wrap::get_session_info(module, check_ulong(L, 2), &info);
    if (!push_rv_ok(L, rv)) return 1;
    lua_createtable(L, 0, 4);
    // Slot and state also go through set_counter, so a value of all one bits shows up as -1 here
    // too.
    set_counter(L, "slotID", info.slotID);
    set_counter(L, "state", info.state);
    set_flags(L, info.flags);
    set_counter(L, "ulDeviceError", info.ulDeviceError);
    return 2;
}

int change_pin(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    // The old PIN is argument 3 and the new one argument 4. Either may be missing, and opt_text
    // keeps that apart from an empty PIN.
    const OptionalText old_pin = opt_text(L, 3);
    return push_rv(L, p11wrap::change_pin(module, session, old_pin, opt_text(L, 4)));
}

// Takes a session and one PIN, with no old PIN as in change_pin.
int reset_pin(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    return push_rv(L, p11wrap::reset_pin(module, session, opt_text(L, 3)));
}

// Works on a slot, not on a session. Both texts after the slot are optional.
int init_token(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SLOT_ID slot = check_ulong(L, 2);
    const OptionalText so_pin = opt_text(L, 3);
    return push_rv(L, p11wrap::init_token(module, slot, so_pin, opt_text(L, 4)));
}

// ---- cryptographic and object operations ----

// sign_buffer, encrypt_buffer, decrypt_buffer: the script's size protocol.
template <const Operation& Op> int buffer_method(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_OBJECT_HANDLE key = check_ulong(L, 3);
    luaL_checktype(L, 4, LUA_TTABLE);
    const std::string_view data = binding::check_bytes(L, 5);
    // Must be read before check_mechanism. When the script gives five arguments, the parameter
    // pushed by that call lands at index 6 and would be taken for this size.
    const CK_ULONG allocated = binding::opt_ck_ulong(L, 6, 0);
    // Last: it leaves the parameter on the stack, above the arguments.
    Mechanism mechanism;
    check_mechanism(L, module, 4, &mechanism);
    CK_ULONG length = 0;
    SecretBuffer output;
    CK_RV rv = buffer_with_size(module, Op, session, key, mechanism, data, allocated, &length, &output);
    if (!push_rv_ok(L, rv)) return 1;
    // With no size given, or 0, the script gets the length; with a size above 0 it gets the bytes.
    // To sign with a 2048 bit RSA key, a first call can answer 256 and a second call with 256 as
    // argument 6 gives the signature.
    if (allocated > 0) {
        binding::push_bytes(L, output.data(), output.size());
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(length));
    }
    return 2;
}

// The arguments of the calls that start an operation: session, the key when the operation
// takes one, the mechanism. Returns the index of the argument after the mechanism.
template <const Operation& Op>
int check_operation_start(lua_State* L, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key, int* mechanism_index) {
    *session = check_ulong(L, 2);
    int index = 3;
    *key = 0;
    // A keyed operation has its key at 3 and its mechanism at 4, and the function returns 5.
    // Without a key the mechanism is at 3, the function returns 4 and the key stays 0.
    if (Op.keyed) *key = check_ulong(L, index++);
    luaL_checktype(L, index, LUA_TTABLE);
    *mechanism_index = index;
    return index + 1;
}

// digest_buffer: the output sized by kvx.
template <const Operation& Op> int sized_buffer_method(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    int mechanism_index;
    // Fills session, key and mechanism_index, which are not initialised above. The data follows
    // the mechanism directly, and there is no size argument as in buffer_method.
    const int data_index = check_operation_start<Op>(L, &session, &key, &mechanism_index);
    const std::string_view data = binding::check_bytes(L, data_index);
    Mechanism mechanism;
    check_mechanism(L, module, mechanism_index, &mechanism);
    SecretBuffer output;
    if (!push_rv_ok(L, buffer_sized(module, Op, session, key, mechanism, data, &output))) return 1;
    binding::push_bytes(L, output.data(), output.size());
    return 2;
}

int verify_buffer(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    int mechanism_index;
    const int data_index = check_operation_start<verify_operation>(L, &session, &key, &mechanism_index);
    const std::string_view data = binding::check_bytes(L, data_index);
    // The signature comes right after the data. Both are read before check_mechanism pushes
    // anything, so a missing one is not confused with the mechanism's parameter.
    const std::string_view signature = binding::check_bytes(L, data_index + 1);
    Mechanism mechanism;
    check_mechanism(L, module, mechanism_index, &mechanism);
    // The verdict is the CK_RV itself: 0 for a good signature, and a code such as
    // CKR_SIGNATURE_INVALID for a bad one. Nothing is raised in either case.
    return push_rv(L, p11wrap::verify_buffer(module, session, key, mechanism, data, signature));
}

template <const Operation& Op> int init_method(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    int mechanism_index;
    // The returned index is not used, as no argument follows the mechanism. In PKCS#11 the started
    // operation belongs to the session, so the update and final methods take the session handle
    // and no key or mechanism.
    check_operation_start<Op>(L, &session, &key, &mechanism_index);
    Mechanism mechanism;
    check_mechanism(L, module, mechanism_index, &mechanism);
    return push_rv(L, operation_init(module, Op, session, key, mechanism));
}

// The update of an operation with output (encrypt, decrypt) returns it; the others only the rv.
template <const Operation& Op> int update_method(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const std::string_view data = binding::check_bytes(L, 3);
    SecretBuffer output;
    if (!push_rv_ok(L, operation_update(module, Op, session, data, &output))) return 1;
    // A set Op.update marks an operation whose update yields no output, such as signing. Returning
    // here keeps an empty string from appearing as a second result.
    if (Op.update != nullptr) return 1;
    binding::push_bytes(L, output.data(), output.size());
    return 2;
}

// Ends the operation and returns what is left of its output: the signature, the digest or the last
// block. Verification has its own method below because it takes a signature in and gives no bytes
// out.
template <const Operation& Op> int final_method(lua_State* L) {
    const Module& module = check_open_lib(L);
    SecretBuffer output;
    if (!push_rv_ok(L, operation_final(module, Op, check_ulong(L, 2), &output))) return 1;
    binding::push_bytes(L, output.data(), output.size());
    return 2;
}

int verify_final(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    return push_rv(L, p11wrap::verify_final(module, session, binding::check_bytes(L, 3)));
}

int find_objects(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    p11::AttributeArray attributes;
    // By PKCS#11 an empty template matches all objects the session can see. A search that finds
    // nothing is still a success: code 0 and an empty table.
    p11::template_from_table(L, 3, &attributes);
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_RV rv = p11wrap::find_objects(module, session, attributes.data(), attributes.size(), &objects);
    if (!push_rv_ok(L, rv)) return 1;
    push_array(L, objects);
    return 2;
}

int get_attribute_value(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_OBJECT_HANDLE object = check_ulong(L, 3);
    const CK_ATTRIBUTE_TYPE type = check_ulong(L, 4);
    const bool size_only = binding::opt_flag(L, 5);
    CK_ULONG length = 0;
    SecretBuffer value;
    CK_RV rv = p11wrap::get_attribute_value(module, session, object, type, size_only, &length, &value);
    if (!push_rv_ok(L, rv)) return 1;
    // Argument 5 selects between the two results: the length as a number, with -1 when it is
    // unavailable, or the value's bytes.
    if (size_only) {
        push_counter(L, length);
    } else {
        binding::push_bytes(L, value.data(), value.size());
    }
    return 2;
}

// The attribute types of the list at index: numbers, every one.
std::vector<CK_ATTRIBUTE_TYPE> check_attribute_types(lua_State* L, int index) {
    luaL_checktype(L, index, LUA_TTABLE);
    // Length and elements are read raw, without metamethods. A hole within the counted length
    // reads as nil and raises the error below, and an empty list gives an empty vector.
    const size_t count = lua_objlen(L, index);
    std::vector<CK_ATTRIBUTE_TYPE> types(count);
    for (size_t i = 0; i < count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i + 1));
        if (lua_type(L, -1) != LUA_TNUMBER) luaL_argerror(L, index, "attribute types expected");
        types[i] = binding::wrap_u64(lua_tonumber(L, -1));
        // Popping inside the loop keeps the stack level, so a long list doesn't exhaust it.
        lua_pop(L, 1);
    }
    return types;
}

int get_attribute_values(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_OBJECT_HANDLE object = check_ulong(L, 3);
    const std::vector<CK_ATTRIBUTE_TYPE> types = check_attribute_types(L, 4);
    AttributeValues values;
    CK_RV rv = p11wrap::get_attribute_values(module, session, object, types, &values);
    // Unlike the other methods, a code other than 0 doesn't end the answer by itself:
    // attribute_values_follow decides whether a table comes with it. That is why push_rv_ok is not
    // used.
    push_rv(L, rv);
    if (!attribute_values_follow(rv)) return 1;
    lua_createtable(L, 0, static_cast<int>(types.size()));
    for (size_t i = 0; i < types.size(); ++i) {
        // Attributes without a value are left out, so the script finds nil under their type. The
        // result is keyed by type number, not by position, and a type listed twice ends up as one
        // entry.
        if (!values.present[i]) continue;
        lua_pushnumber(L, static_cast<lua_Number>(types[i]));
        binding::push_bytes(L, values.attributes[i].pValue, values.attributes[i].ulValueLen);
        lua_rawset(L, -3);
    }
    return 2;
}

int set_attribute_value(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_OBJECT_HANDLE object = check_ulong(L, 3);
    p11::AttributeArray attributes;
    // The new values come as a template at index 4, after the object handle, and go to the module
    // in one call.
    p11::template_from_table(L, 4, &attributes);
    return push_rv(L, p11wrap::set_attribute_value(module, session, object, attributes.data(), attributes.size()));
}

// Shared ending of the methods that yield one new object. On failure the handle is not pushed, so
// the 0 it starts with in the callers doesn't reach the script as if it were an object.
int push_handle(lua_State* L, CK_RV rv, CK_OBJECT_HANDLE handle) {
    if (!push_rv_ok(L, rv)) return 1;
    lua_pushnumber(L, static_cast<lua_Number>(handle));
    return 2;
}

int create_object(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    // Logged before the template is read, so a call whose template raises an error still leaves
    // its entry in the log. A bad session handle raises earlier and leaves none.
    log_caller_printf("p11_lib_create_object", "entry");
    p11::AttributeArray attributes;
    p11::template_from_table(L, 3, &attributes);
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = p11wrap::create_object(module, session, attributes.data(), attributes.size(), &object);
    return push_handle(L, rv, object);
}

int copy_object(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    const CK_OBJECT_HANDLE object = check_ulong(L, 3);
    p11::AttributeArray attributes;
    // For a copy, the template names just the attributes that should differ from the source object
    // or be added to it.
    p11::template_from_table(L, 4, &attributes);
    CK_OBJECT_HANDLE copy = 0;
    CK_RV rv = p11wrap::copy_object(module, session, object, attributes.data(), attributes.size(), &copy);
    return push_handle(L, rv, copy);
}

int get_object_size(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    CK_ULONG size = 0;
    if (!push_rv_ok(L, p11wrap::get_object_size(module, session, check_ulong(L, 3), &size))) return 1;
    push_counter(L, size);
    return 2;
}

int generate_key(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    log_caller_printf("p11_lib_generate_key", "entry");
    // Checked before the template is read, so a wrong argument 3 is reported ahead of a wrong
    // argument 4.
    luaL_checktype(L, 3, LUA_TTABLE);
    p11::AttributeArray attributes;
    p11::template_from_table(L, 4, &attributes);
    Mechanism mechanism;
    // False means the mechanism's parameter is not read. A table that has one generates the same
    // key request as a table with the type alone.
    check_mechanism(L, module, 3, &mechanism, false);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = p11wrap::generate_key(module, session, mechanism.get(), attributes.data(), attributes.size(), &key);
    return push_handle(L, rv, key);
}

int generate_key_pair(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    log_caller_printf("p11_lib_generate_key_pair", "entry");
    luaL_checktype(L, 3, LUA_TTABLE);
    p11::AttributeArray public_attributes;
    p11::AttributeArray private_attributes;
    // The public template is argument 4 and the private one argument 5. Two arrays are needed
    // because the module takes them separately.
    p11::template_from_table(L, 4, &public_attributes);
    p11::template_from_table(L, 5, &private_attributes);
    Mechanism mechanism;
    check_mechanism(L, module, 3, &mechanism, false);
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE private_key = 0;
    CK_RV rv =
        p11wrap::generate_key_pair(module, session, mechanism.get(), public_attributes.data(), public_attributes.size(),
                                   private_attributes.data(), private_attributes.size(), &public_key, &private_key);
    // Doesn't use push_handle, since success gives two handles. The order is code, public key,
    // private key.
    if (!push_rv_ok(L, rv)) return 1;
    lua_pushnumber(L, static_cast<lua_Number>(public_key));
    lua_pushnumber(L, static_cast<lua_Number>(private_key));
    return 3;
}

int destroy_object(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    return push_rv(L, p11wrap::destroy_object(module, session, check_ulong(L, 3)));
}

int wrap_key(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    luaL_checktype(L, 3, LUA_TTABLE);
    // The wrapping key comes first, then the key to be wrapped. Swapping them would still pass the
    // checks here, as both are plain numbers.
    const CK_OBJECT_HANDLE wrapping_key = check_ulong(L, 4);
    const CK_OBJECT_HANDLE key = check_ulong(L, 5);
    Mechanism mechanism;
    check_mechanism(L, module, 3, &mechanism);
    SecretBuffer wrapped;
    if (!push_rv_ok(L, p11wrap::wrap_key(module, session, mechanism.get(), wrapping_key, key, &wrapped))) return 1;
    binding::push_bytes(L, wrapped.data(), wrapped.size());
    return 2;
}

int unwrap_key(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    luaL_checktype(L, 3, LUA_TTABLE);
    const CK_OBJECT_HANDLE unwrapping_key = check_ulong(L, 4);
    const std::string_view wrapped = binding::check_bytes(L, 5);
    p11::AttributeArray attributes;
    // The template describes the new key and is read ahead of check_mechanism. If argument 6 is
    // missing, the pushed parameter would otherwise take its index.
    p11::template_from_table(L, 6, &attributes);
    Mechanism mechanism;
    check_mechanism(L, module, 3, &mechanism);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = p11wrap::unwrap_key(module, session, mechanism.get(), unwrapping_key, wrapped, attributes.data(),
                                   attributes.size(), &key);
    return push_handle(L, rv, key);
}

int derive_key(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    luaL_checktype(L, 3, LUA_TTABLE);
    const CK_OBJECT_HANDLE base_key = check_ulong(L, 4);
    p11::AttributeArray attributes;
    // The template is at 5, one place earlier than in unwrap_key, because derivation has no
    // wrapped bytes as input.
    p11::template_from_table(L, 5, &attributes);
    Mechanism mechanism;
    check_mechanism(L, module, 3, &mechanism);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv =
        p11wrap::derive_key(module, session, mechanism.get(), base_key, attributes.data(), attributes.size(), &key);
    return push_handle(L, rv, key);
}

int generate_random(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    SecretBuffer bytes;
    if (!push_rv_ok(L, p11wrap::generate_random(module, session, check_ulong(L, 3), &bytes))) return 1;
    // Random bytes may include zeros, so the string is pushed with its size.
    binding::push_bytes(L, bytes.data(), bytes.size());
    return 2;
}

int seed_random(lua_State* L) {
    const Module& module = check_open_lib(L);
    const CK_SESSION_HANDLE session = check_ulong(L, 2);
    // The seed is one byte string; the answer is the code alone, which also tells when a token
    // takes no seed.
    return push_rv(L, p11wrap::seed_random(module, session, binding::check_bytes(L, 3)));
}

int wait_for_slot_event(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_SLOT_ID slot = 0;
    // With no argument the flags are 0, which in PKCS#11 means waiting until a slot event happens.
    // With CKF_DONT_BLOCK and no event pending, the answer is a nonzero code and no slot.
    if (!push_rv_ok(L, p11wrap::wait_for_slot_event(module, binding::opt_ck_ulong(L, 2, 0), &slot))) return 1;
    lua_pushnumber(L, static_cast<lua_Number>(slot));
    return 2;
}

// Describes the module itself, so it needs neither slot nor session.
int get_info(lua_State* L) {
    const Module& module = check_open_lib(L);
    CK_INFO info{};
    if (!push_rv_ok(L, p11wrap::get_info(module, &info))) return 1;
    lua_createtable(L, 0, 5);
    set_version(L, "cryptokiVersion", info.cryptokiVersion);
    set_text(L, "manufacturerID", info.manufacturerID);
    set_flags(L, info.flags);
    set_text(L, "libraryDescription", info.libraryDescription);
    set_version(L, "libraryVersion", info.libraryVersion);
    return 2;
}

const binding::Function p11wrap_functions[] = {
    binding::function<load>("load"),
    binding::function<osname>("osname"),
};

// Maps the script names to the methods; a method that is not listed here cannot be called. The
// templates appear once per operation: buffer_method<sign_operation> is sign_buffer, and
// buffer_method<encrypt_operation> is encrypt_buffer.
const binding::Function lib_methods[] = {
    binding::function<close>("close"),
    binding::function<binding::finalise_object<Module, lib_class, collect>>("__gc"),
    binding::function<tostring>("__tostring"),
    binding::function<get_slot_list>("get_slot_list"),
    binding::function<get_slot_info>("get_slot_info"),
    binding::function<get_token_info>("get_token_info"),
    binding::function<get_mechanism_list>("get_mechanism_list"),
    binding::function<get_mechanism_info>("get_mechanism_info"),
    binding::function<open_session>("open_session"),
    binding::function<close_session>("close_session"),
    binding::function<close_all_sessions>("close_all_sessions"),
    binding::function<login>("login"),
    binding::function<logout>("logout"),
    binding::function<get_session_info>("get_session_info"),
    binding::function<change_pin>("change_pin"),
    binding::function<reset_pin>("reset_pin"),
    binding::function<init_token>("init_token"),
    binding::function<buffer_method<sign_operation>>("sign_buffer"),
    binding::function<buffer_method<encrypt_operation>>("encrypt_buffer"),
    binding::function<buffer_method<decrypt_operation>>("decrypt_buffer"),
    binding::function<verify_buffer>("verify_buffer"),
    binding::function<sized_buffer_method<digest_operation>>("digest_buffer"),
    binding::function<init_method<sign_operation>>("sign_init"),
    binding::function<update_method<sign_operation>>("sign_update"),
    binding::function<final_method<sign_operation>>("sign_final"),
    binding::function<init_method<verify_operation>>("verify_init"),
    binding::function<update_method<verify_operation>>("verify_update"),
    binding::function<verify_final>("verify_final"),
    binding::function<init_method<encrypt_operation>>("encrypt_init"),
    binding::function<update_method<encrypt_operation>>("encrypt_update"),
    binding::function<final_method<encrypt_operation>>("encrypt_final"),
    binding::function<init_method<decrypt_operation>>("decrypt_init"),
    binding::function<update_method<decrypt_operation>>("decrypt_update"),
    binding::function<final_method<decrypt_operation>>("decrypt_final"),
    binding::function<init_method<digest_operation>>("digest_init"),
    binding::function<update_method<digest_operation>>("digest_update"),
    binding::function<final_method<digest_operation>>("digest_final"),
    binding::function<find_objects>("find_objects"),
    binding::function<get_attribute_value>("get_attribute_value"),
    binding::function<get_attribute_values>("get_attribute_values"),
    binding::function<set_attribute_value>("set_attribute_value"),
    binding::function<create_object>("create_object"),
    binding::function<generate_key>("generate_key"),
    binding::function<generate_key_pair>("generate_key_pair"),
    binding::function<destroy_object>("destroy_object"),
    binding::function<copy_object>("copy_object"),
    binding::function<get_object_size>("get_object_size"),
    binding::function<wrap_key>("wrap_key"),
    binding::function<unwrap_key>("unwrap_key"),
    binding::function<derive_key>("derive_key"),
    binding::function<generate_random>("generate_random"),
    binding::function<seed_random>("seed_random"),
    binding::function<wait_for_slot_event>("wait_for_slot_event"),
    binding::function<get_info>("get_info"),
};

}  // namespace
}  // namespace kvx::p11wrap

int luaopen_p11wrap(lua_State* L) {
    // Defines the class when the library opens, ahead of any load call that creates an object of
    // it. The pop removes the value this leaves on the stack, so that the library table is the one
    // result.
    kvx::binding::define_class(L, "P11_LIB", kvx::p11wrap::lib_methods);
    lua_pop(L, 1);
    kvx::binding::open_library(L, "p11wrap", kvx::p11wrap::p11wrap_functions);
    return 1;
}
