// The binding toolkit: what every script library's binding repeats. Lua is built as C++ here:
// lua_error and the luaL_check* errors are C++ exceptions, so destructors run while an error
// unwinds.
#pragma once
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/log_printf.h"

namespace kvx::binding {

// ---- The exception boundary and registration

// Pushes "not enough memory" without allocating (the text was stored when the library opened).
void push_memory_message(lua_State* L);

// A C++ exception leaving F becomes a script error with its message instead of an anonymous
// error inside the interpreter. Lua's own errors are not std::exception objects and pass
// through untouched.
template <lua_CFunction F> int guarded(lua_State* L) {
    try {
        return F(L);
    } catch (const std::bad_alloc&) {
        push_memory_message(L);
    } catch (const std::exception& e) {
        lua_pushstring(L, e.what());
    }
    return lua_error(L);
}

// A script function with its name; made only by function<F>, so every registered function
// runs inside the boundary.
class Function {
public:
    const char* name() const { return name_; }
    lua_CFunction code() const { return code_; }

    template <lua_CFunction F> static constexpr Function of(const char* name) { return Function(name, &guarded<F>); }

private:
    constexpr Function(const char* name, lua_CFunction code) : name_(name), code_(code) {}
    const char* name_;
    lua_CFunction code_;
};

template <lua_CFunction F> constexpr Function function(const char* name) { return Function::of<F>(name); }

// Makes the state ready for the boundary; every open function below calls it.
void prepare_state(lua_State* L);

// Sets each function into the table on the top of the stack.
void set_functions(lua_State* L, const Function* functions, size_t count);
template <size_t N> void set_functions(lua_State* L, const Function (&functions)[N]) { set_functions(L, functions, N); }

// The global table name (as luaL_register makes it) with the functions, left on the stack.
// other_fields: how many more fields the caller sets, so a new table is made at its full size.
void open_library(lua_State* L, const char* name, const Function* functions, size_t count, size_t other_fields);
template <size_t N>
void open_library(lua_State* L, const char* name, const Function (&functions)[N], size_t other_fields = 0) {
    open_library(L, name, functions, N, other_fields);
}
inline void open_library(lua_State* L, const char* name) { open_library(L, name, nullptr, 0, 0); }

// ---- Arguments

// A binary string argument with its length (zero bytes included); numbers are converted.
inline std::string_view check_bytes(lua_State* L, int index) {
    size_t size = 0;
    const char* data = luaL_checklstring(L, index, &size);
    return std::string_view(data, size);
}

// An optional binary string: none or nil gives an empty view and sets *present to false.
inline std::string_view opt_bytes(lua_State* L, int index, bool* present = nullptr) {
    if (lua_isnoneornil(L, index)) {
        if (present) *present = false;
        return {};
    }
    if (present) *present = true;
    return check_bytes(L, index);
}

// A flag: absent, nil and false are false, anything else true.
inline bool opt_flag(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

// ---- Numbers
//
// A script number becomes an integer of the target's width by truncation toward zero. The
// wrapping forms reduce it modulo 2^width as C does for an integer (-1 gives all bits set;
// NaN and infinities give 0). The check_ forms raise the interpreter's "number expected"
// argument error for a non-number; the range forms raise the caller's exact message.

uint32_t wrap_u32(lua_Number number);
uint64_t wrap_u64(lua_Number number);

uint32_t check_u32(lua_State* L, int index);            // 32-bit values, flags
int32_t check_i32(lua_State* L, int index);             // signed 32-bit values
unsigned long check_ck_ulong(lua_State* L, int index);  // PKCS#11 CK_ULONG (64 bits)
// PC/SC DWORD: a number in 0 .. 4294967295 (truncated), else the bad-argument error
// "out of DWORD range".
unsigned long check_dword(lua_State* L, int index);
// The optional forms: none or nil gives the fallback, anything else converts as above.
unsigned long opt_ck_ulong(lua_State* L, int index, unsigned long fallback);
unsigned long opt_dword(lua_State* L, int index, unsigned long fallback);

// The truncated number held to [low, high]; NaN gives if_nan.
int64_t clamp_integer(lua_Number number, int64_t low, int64_t high, int64_t if_nan);
// The truncated number when it lies in [low, high]; otherwise (NaN too) raises message.
int64_t range_integer(lua_State* L, lua_Number number, int64_t low, int64_t high, const char* message);
int64_t check_integer_in(lua_State* L, int index, int64_t low, int64_t high, const char* message);
// A size (count, length): from 0 up to 2^53, where script numbers stop being exact.
size_t check_size(lua_State* L, int index, const char* message);
size_t opt_size(lua_State* L, int index, size_t fallback, const char* message);

// ---- Raising

// Raises a script error whose message is exactly the text (no position prefix).
[[noreturn]] void raise(lua_State* L, std::string_view message);
[[noreturn]] inline void raise(lua_State* L, const char* message) { raise(L, std::string_view(message)); }
[[noreturn]] inline void raise(lua_State* L, const std::string& message) { raise(L, std::string_view(message)); }

// The message text from a format: %d decimal and %x "0x" + hex at the argument's own width,
// %s a text as it is, %% one percent (arguments as for log_printf).
std::string format_message(const char* format, std::initializer_list<LogArg> args);
[[noreturn]] void raise_formatted(lua_State* L, const char* format, std::initializer_list<LogArg> args);
template <typename... Args> [[noreturn]] void raisef(lua_State* L, const char* format, const Args&... args) {
    raise_formatted(L, format, {LogArg(args)...});
}

// ---- Results

inline void push_bytes(lua_State* L, const void* data, size_t size) {
    lua_pushlstring(L, static_cast<const char*>(data), size);
}
inline void push_bytes(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

// PC/SC: true, or nil and the result as a signed 32-bit number (0x8010000C is -2146435060).
// Returns the count of values pushed.
int push_pcsc_result(lua_State* L, long result);
// PKCS#11: the CK_RV first, as a non-negative number; the caller pushes its values after a 0.
// Returns 1.
int push_ck_rv(lua_State* L, unsigned long rv);
// curl: nil, the error text and the code. Returns 3.
int push_curl_failure(lua_State* L, const char* text, long code);

// ---- Objects (userdata)
//
// Every kvx userdata starts with its type's tag, the address of the type's Class object; an
// object is recognised by its exact size, its tag and its metatable together, so no metatable
// handed to another userdata (debug.setmetatable) makes its bytes pass for another type.
//
// Lifetime. The interpreter frees a userdata's block without running a C++ destructor, and it
// finalises objects in no order that respects their references: at the state's close a context
// may go before the handle that refers to it, and a script may call __gc itself. An object
// whose value owns C++ members or a native resource is therefore ended by end_object: its
// release, then its destructor, then its tag cleared, exactly once, whichever of close, __gc
// and the state's close comes first. An ended object keeps its metatable but is no object of
// its type any more (to_object gives nullptr), so nothing reads a destroyed value; is_ended
// tells it from a foreign value, for the "closed" messages of its methods.

template <typename T> struct Class {
    const char* name;  // the metatable's name in the registry
};

template <typename T> struct Tagged {
    const void* tag;  // the type's Class while the object lives, nullptr once it has ended
    T value;
};

// A new object with T value-initialised (its empty state) and its metatable attached. The
// caller acquires the resource only after this, so an error in between leaks nothing.
template <typename T> T* new_object(lua_State* L, const Class<T>& type) {
    void* block = lua_newuserdata(L, sizeof(Tagged<T>));
    auto* tagged = new (block) Tagged<T>{&type, T{}};
    luaL_getmetatable(L, type.name);
    lua_setmetatable(L, -2);
    return &tagged->value;
}

bool has_metatable(lua_State* L, int index, const char* name);

// The block at index when it has this type's size and metatable, live or ended; else nullptr.
template <typename T> Tagged<T>* tagged_block(lua_State* L, int index, const Class<T>& type) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Tagged<T>)) return nullptr;
    if (!has_metatable(L, index, type.name)) return nullptr;
    return static_cast<Tagged<T>*>(lua_touserdata(L, index));
}

// The object at index when it is a live one of this type, else nullptr.
template <typename T> T* to_object(lua_State* L, int index, const Class<T>& type) {
    Tagged<T>* tagged = tagged_block(L, index, type);
    return tagged != nullptr && tagged->tag == &type ? &tagged->value : nullptr;
}

// True when the value at index is an object of this type that has ended.
template <typename T> bool is_ended(lua_State* L, int index, const Class<T>& type) {
    Tagged<T>* tagged = tagged_block(L, index, type);
    return tagged != nullptr && tagged->tag == nullptr;
}

// The object at index, or the bad-argument error with message ("bad USHACTX").
template <typename T> T* check_object(lua_State* L, int index, const Class<T>& type, const char* message) {
    T* object = to_object(L, index, type);
    if (object == nullptr) luaL_argerror(L, index, message);
    return object;
}

// Ends the live object at index: release(value) or release(L, value), then ~T, then the tag is
// cleared. False, doing nothing, for an ended object or a value of another type. The release
// must not run script code (it could end the object itself) and must not raise.
template <typename T, typename Release>
bool end_object(lua_State* L, int index, const Class<T>& type, Release&& release) {
    Tagged<T>* tagged = tagged_block(L, index, type);
    if (tagged == nullptr || tagged->tag != &type) return false;
    if constexpr (std::is_invocable_v<Release&, lua_State*, T&>) {
        release(L, tagged->value);
    } else {
        release(tagged->value);
    }
    tagged->value.~T();
    tagged->tag = nullptr;
    return true;
}

// The finaliser (and a close without results): ends the object at 1. Never raises.
template <typename T, const Class<T>& Type, auto Release> int finalise_object(lua_State* L) {
    end_object(L, 1, Type, Release);
    return 0;
}

// The shape of close and __gc for a plain value that stays usable once released (a released
// number reads as zero): releases the object at 1 and leaves it empty, so a second call (or the
// collector after close) does nothing. Release must accept an empty object. Only for values
// without a destructor, which the collector would skip.
template <typename T, const Class<T>& Type, void (*Release)(T&)> int release_object(lua_State* L) {
    static_assert(std::is_trivially_destructible_v<T>, "an object with a destructor is ended: finalise_object");
    if (T* object = to_object(L, 1, Type)) Release(*object);
    return 0;
}

// Creates the metatable name with the functions and, unless they hold an "__index", __index
// set to the metatable itself; leaves it on the stack.
void define_class(lua_State* L, const char* name, const Function* functions, size_t count);
template <size_t N> void define_class(lua_State* L, const char* name, const Function (&functions)[N]) {
    define_class(L, name, functions, N);
}

}  // namespace kvx::binding
