// The flags object: a userdata holding one unsigned 32-bit value, with the metatable named
// "flags" (bit operators and properties). bin publishes the constructor to scripts; other
// libraries (the PKCS#11 flag constants) push values through these functions.
#pragma once
#include <lua.hpp>

#include <cstdint>

namespace kvx::binding {

inline constexpr char flags_type_name[] = "flags";

// Pushes the metatable "flags", creating it in this state when it does not exist yet, so the
// functions below work whichever library opens first.
void push_flags_metatable(lua_State* L);

// Pushes a new flags object holding value.
void push_flags(lua_State* L, uint32_t value);

// The value of the flags object at index, or nullptr when the value there is not one.
const uint32_t* to_flags(lua_State* L, int index);

// The value of the flags object at index, or the bad-argument error "bad flags".
uint32_t check_flags(lua_State* L, int index);

}  // namespace kvx::binding
