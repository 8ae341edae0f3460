// The script attribute template: a Lua table whose number keys are attribute types (CKA
// values) and whose values are the attributes' bytes, turned into a CK_ATTRIBUTE array.
#pragma once
#include <p11-kit/pkcs11.h>
#include <lua.hpp>

#include <vector>

namespace kvx::p11 {

// A CK_ATTRIBUTE array of any length. Most templates are small, so those stay inline.
class AttributeArray {
public:
    CK_ATTRIBUTE* data() { return count_ <= inline_capacity ? inline_ : more_.data(); }
    CK_ULONG size() const { return count_; }
    // A null pointer when there is no attribute, as C_FindObjectsInit wants it.
    CK_ATTRIBUTE* data_or_null() { return count_ > 0 ? data() : nullptr; }
    CK_ATTRIBUTE& add();

private:
    static constexpr CK_ULONG inline_capacity = 16;
    CK_ATTRIBUTE inline_[inline_capacity];
    std::vector<CK_ATTRIBUTE> more_;
    CK_ULONG count_ = 0;
};

// Fills the array from the table at index (an argument type error when it is not a table), in
// the table's traversal order, every attribute of it. Entries whose key is not a number are
// skipped; a number value gives its decimal text; any other value gives no pointer and length
// 0. The values point into strings that stay referenced from the stack, so the array is valid
// until the calling function returns, whatever script code runs in between and does to the
// table: the function pushes one value (the anchor of the values) and leaves it there.
void template_from_table(lua_State* L, int index, AttributeArray* attributes);

}  // namespace kvx::p11
