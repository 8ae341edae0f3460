#include "libex/p11/constants.h"

#include <cstdio>
#include <cstring>

namespace kvx::p11 {
namespace {

const Constant all_constants[] = {
#include "pkcs11_constants.inc"
};

}  // namespace

const Constant* constants_begin() { return all_constants; }
const Constant* constants_end() { return all_constants + sizeof all_constants / sizeof all_constants[0]; }

std::string ck_rv_text(unsigned long rv) {
    char text[96];
    for (const Constant* c = constants_begin(); c != constants_end(); ++c) {
        if (c->value == rv && std::strcmp(c->table, "CKR") == 0) {
            std::snprintf(text, sizeof text, "CKR_%s (0x%08lX)", c->name, rv);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "unknown CK_RV 0x%08lX", rv);
    return text;
}

std::string ck_ulong_bytes(unsigned long value) {
    std::string bytes(sizeof value, '\0');
    for (size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace kvx::p11
