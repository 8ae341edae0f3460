// The PKCS#11 names scripts see: one table of constants per prefix, generated at build time
// from data/pkcs11-constants.tsv, and the module's representation of a CK_ULONG.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvx::p11 {

struct Constant {
    const char* table;  // "CKA", ...
    const char* name;   // without the table's prefix: "CLASS"
    uint32_t value;     // as PKCS#11 v3.0 defines it (32 bits)
};

// Every constant, in the order of the data file.
const Constant* constants_begin();
const Constant* constants_end();

// The numeric tables in the order the library creates them (CKF, made of flags objects,
// comes first and is not among them).
inline constexpr const char* numeric_tables[] = {"CK", "CKA", "CKC", "CKK", "CKM", "CKO", "CKR", "CKS", "CKU", "CKD"};

// "CKR_PIN_INCORRECT (0x000000A0)" from the CKR table, or "unknown CK_RV 0x%08X".
std::string ck_rv_text(unsigned long rv);

// The module's own representation of a CK_ULONG: native width, least significant byte first.
std::string ck_ulong_bytes(unsigned long value);

}  // namespace kvx::p11
