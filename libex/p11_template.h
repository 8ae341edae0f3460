// The script attribute template: a Lua table whose number keys are attribute types (CKA
// values) and whose values are the attributes' bytes, turned into a CK_ATTRIBUTE array.
#pragma once
#include <p11-kit/pkcs11.h>
#include <lua.hpp>

namespace kvx::p11 {

inline constexpr int template_capacity = 256;

// Fills at most capacity attributes from the table at index (an argument type error when it
// is not a table), in the table's traversal order, and returns their number. Entries whose
// key is not a number are skipped; a number value gives its decimal text; any other value
// gives no pointer and length 0. The values point into strings that stay referenced from
// the stack, so the array is valid until the calling function returns: the function pushes
// one value (the anchor of the converted numbers) and leaves it there.
int template_from_table(lua_State* L, int index, CK_ATTRIBUTE* attributes, int capacity);

}  // namespace kvx::p11
