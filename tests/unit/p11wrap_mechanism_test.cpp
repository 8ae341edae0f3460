// Mechanism parameters without the interpreter: which mechanisms take a table, the structures
// built from named fields, and the identity that decides whether a kept output is handed out.
#include <gtest/gtest.h>

#include <string>

#include "libex/p11wrap/mechanism.h"

using namespace kvx::p11wrap;

namespace {

TEST(P11Mechanism, FormsByMechanism) {
    const struct {
        CK_MECHANISM_TYPE type;
        ParameterForm form;
    } cases[] = {
        {CKM_AES_GCM, ParameterForm::gcm},
        {CKM_RSA_PKCS_OAEP, ParameterForm::oaep},
        {CKM_RSA_PKCS_PSS, ParameterForm::pss},
        {CKM_SHA256_RSA_PKCS_PSS, ParameterForm::pss},
        {0x63, ParameterForm::pss},
        {CKM_ECDH1_DERIVE, ParameterForm::ecdh},
        {CKM_ECDH1_COFACTOR_DERIVE, ParameterForm::ecdh},
        {CKM_AES_CBC, ParameterForm::none},
        {CKM_SHA256_RSA_PKCS, ParameterForm::none},
    };
    for (const auto& c : cases) EXPECT_EQ(parameter_form(c.type), c.form) << std::hex << c.type;
}

FieldValues gcm_fields(std::string_view iv, std::string_view aad) {
    FieldValues values;
    values.bytes[0] = iv;
    values.present[0] = true;
    values.bytes[1] = aad;
    values.present[1] = !aad.empty();
    return values;
}

TEST(P11Mechanism, GcmStructurePointsAtTheFieldsAndDefaultsItsTag) {
    const std::string iv = "twelve bytes", aad = "header";
    Mechanism mechanism(CKM_AES_GCM);
    mechanism.set_structure(ParameterForm::gcm, gcm_fields(iv, aad));
    const CK_MECHANISM* m = mechanism.get();
    ASSERT_EQ(m->ulParameterLen, sizeof(CK_GCM_PARAMS));
    const auto* gcm = static_cast<const CK_GCM_PARAMS*>(m->pParameter);
    EXPECT_EQ(static_cast<const void*>(gcm->pIv), static_cast<const void*>(iv.data()));
    EXPECT_EQ(gcm->ulIvLen, 12u);
    EXPECT_EQ(gcm->ulIvBits, 96u);
    EXPECT_EQ(static_cast<const void*>(gcm->pAAD), static_cast<const void*>(aad.data()));
    EXPECT_EQ(gcm->ulAADLen, 6u);
    EXPECT_EQ(gcm->ulTagBits, 128u);
}

TEST(P11Mechanism, EcdhWithoutKdfIsTheNullKdfAndEmptyBytesAreNull) {
    FieldValues values;
    values.bytes[1] = "point";
    values.present[1] = true;
    Mechanism mechanism(CKM_ECDH1_DERIVE);
    mechanism.set_structure(ParameterForm::ecdh, values);
    const auto* ecdh = static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism.get()->pParameter);
    EXPECT_EQ(ecdh->kdf, CKD_NULL);
    EXPECT_EQ(ecdh->ulPublicDataLen, 5u);
    EXPECT_EQ(ecdh->pSharedData, nullptr);
    EXPECT_EQ(ecdh->ulSharedDataLen, 0u);
}

// Equal content in other buffers is the same mechanism; any other byte or number is not.
TEST(P11Mechanism, IdentityFollowsContentNotAddresses) {
    const std::string iv1 = "twelve bytes", iv2 = "twelve bytes", other = "twelve bytez";
    Mechanism a(CKM_AES_GCM), b(CKM_AES_GCM), c(CKM_AES_GCM), d(CKM_AES_CBC);
    a.set_structure(ParameterForm::gcm, gcm_fields(iv1, ""));
    b.set_structure(ParameterForm::gcm, gcm_fields(iv2, ""));
    c.set_structure(ParameterForm::gcm, gcm_fields(other, ""));
    d.set_bytes(iv1);
    EXPECT_EQ(a.identity(), b.identity());
    EXPECT_NE(a.identity(), c.identity());
    EXPECT_NE(a.identity(), d.identity());
    Mechanism e(CKM_AES_CBC);
    e.set_bytes(iv2);
    EXPECT_EQ(d.identity(), e.identity());
    Mechanism none(CKM_AES_CBC);
    EXPECT_NE(none.identity(), d.identity());
}

}  // namespace
