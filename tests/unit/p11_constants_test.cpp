#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "libex/p11/constants.h"
#include "tests/unit/test_hex.h"

using namespace kvx;

namespace {

using kvx::p11::Constant;

uint32_t value_of(const char* table, const char* name) {
    for (const Constant* c = kvx::p11::constants_begin(); c != kvx::p11::constants_end(); ++c) {
        if (std::strcmp(c->table, table) == 0 && std::strcmp(c->name, name) == 0) return c->value;
    }
    ADD_FAILURE() << table << "." << name << " missing";
    return 0;
}

TEST(P11Constants, TablesHaveTheirSizes) {
    std::map<std::string, int> sizes;
    for (const Constant* c = kvx::p11::constants_begin(); c != kvx::p11::constants_end(); ++c) ++sizes[c->table];
    const std::map<std::string, int> expected = {{"CK", 32},  {"CKA", 112}, {"CKC", 3},   {"CKD", 26},
                                                 {"CKF", 66}, {"CKK", 60},  {"CKM", 426}, {"CKO", 12},
                                                 {"CKR", 97}, {"CKS", 5},   {"CKU", 3}};
    EXPECT_EQ(sizes, expected);
}

// Names the p11-kit header shares with the table must carry its values; the rows no
// standard defines are checked by value.
TEST(P11Constants, ValuesAgreeWithTheHeader) {
    const struct {
        const char* table;
        const char* name;
        unsigned long value;
    } cases[] = {
        {"CKA", "CLASS", CKA_CLASS},
        {"CKA", "EC_PARAMS", CKA_EC_PARAMS},
        {"CKA", "ECDSA_PARAMS", CKA_EC_PARAMS},
        {"CKA", "VENDOR_DEFINED", CKA_VENDOR_DEFINED},
        {"CKA", "DEFAULT_CONTAINER_NAME", 0x80000003},
        {"CKA", "DEFAULT_CONTAINER", 0x80000102},
        {"CKO", "PIN_POLICY", 0x80001000},
        {"CKF", "EXCLUSIVE_SESSION", 1},
        {"CKF", "RW_SESSION", CKF_RW_SESSION},
        {"CKF", "SERIAL_SESSION", CKF_SERIAL_SESSION},
        {"CKF", "EC_NAMEDCURVE", CKF_EC_NAMEDCURVE},
        {"CKK", "EC", CKK_EC},
        {"CKK", "ECDSA", CKK_EC},
        {"CKM", "SHA256_RSA_PKCS_PSS", CKM_SHA256_RSA_PKCS_PSS},
        {"CKM", "AES_CBC_PAD", CKM_AES_CBC_PAD},
        {"CKM", "CAST128_ECB", CKM_CAST5_ECB},
        {"CKM", "RSA_PKCS_KEY_PAIR_GEN", 0},
        {"CKR", "OPERATION_ACTIVE", CKR_OPERATION_ACTIVE},
        {"CKR", "BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL},
        {"CKR", "CRYPTOKI_ALREADY_INITIALIZED", CKR_CRYPTOKI_ALREADY_INITIALIZED},
        {"CKU", "CONTEXT_SPECIFIC", CKU_CONTEXT_SPECIFIC},
        {"CK", "UNAVAILABLE_INFORMATION", 0xFFFFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(c.table, c.name), c.value) << c.table << "." << c.name;
}

TEST(P11Constants, CkUlongBytesAreNativeLittleEndian) {
    auto bytes = [](unsigned long value) {
        const std::string b = kvx::p11::ck_ulong_bytes(value);
        return hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_EQ(bytes(1), "0100000000000000");
    EXPECT_EQ(bytes(~0UL), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(bytes(0x0102030405060708UL), "0807060504030201");
}

TEST(P11Constants, EveryReturnValueHasItsName) {
    size_t named = 0;
    for (const Constant* c = kvx::p11::constants_begin(); c != kvx::p11::constants_end(); ++c) {
        if (std::strcmp(c->table, "CKR") != 0) continue;
        char value[16];
        std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(c->value));
        // Other tables share most values (CKA.CLASS is 0 as CKR.OK is): only CKR's names count.
        EXPECT_EQ(kvx::p11::ck_rv_text(c->value), std::string("CKR_") + c->name + " (" + value + ")");
        ++named;
    }
    EXPECT_EQ(named, 97u);
    const std::pair<unsigned long, const char*> cases[] = {
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT (0x000000A0)"},
        {CKR_OK, "CKR_OK (0x00000000)"},
        {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED (0x80000000)"},
        {0x80000001, "unknown CK_RV 0x80000001"},
        {0x4, "unknown CK_RV 0x00000004"},
        // what a module's fault comes back as
        {0xC0000005, "unknown CK_RV 0xC0000005"},
        {0x1000000A0, "unknown CK_RV 0x1000000A0"},
    };
    for (const auto& [rv, text] : cases) EXPECT_EQ(kvx::p11::ck_rv_text(rv), text);
}

}  // namespace
