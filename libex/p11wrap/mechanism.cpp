#include "libex/p11wrap/mechanism.h"

namespace kvx::p11wrap {
namespace {

// v3.0 names the SHA-3 PSS mechanisms; the header does not.
constexpr CK_MECHANISM_TYPE sha3_pss[] = {0x63, 0x64, 0x65, 0x67};

constexpr ParameterField gcm_fields[] = {
    {"iv", FieldKind::bytes}, {"aad", FieldKind::bytes}, {"tag_bits", FieldKind::number}};
constexpr ParameterField oaep_fields[] = {
    {"hash", FieldKind::number}, {"mgf", FieldKind::number}, {"source", FieldKind::bytes}};
constexpr ParameterField pss_fields[] = {
    {"hash", FieldKind::number}, {"mgf", FieldKind::number}, {"salt_length", FieldKind::number}};
constexpr ParameterField ecdh_fields[] = {
    {"kdf", FieldKind::number}, {"public_data", FieldKind::bytes}, {"shared_data", FieldKind::bytes}};

unsigned char* pointer(std::string_view bytes) {
    return bytes.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
}

CK_ULONG number_or(const FieldValues& values, size_t field, CK_ULONG fallback) {
    return values.present[field] ? values.numbers[field] : fallback;
}

void append_ulong(std::string* out, CK_ULONG value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_bytes(std::string* out, const void* data, CK_ULONG size) {
    append_ulong(out, size);
    if (data != nullptr) out->append(static_cast<const char*>(data), size);
}

}  // namespace

ParameterForm parameter_form(CK_MECHANISM_TYPE type) {
    switch (type) {
    case CKM_AES_GCM:
        return ParameterForm::gcm;
    case CKM_RSA_PKCS_OAEP:
        return ParameterForm::oaep;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
        return ParameterForm::pss;
    case CKM_ECDH1_DERIVE:
    case CKM_ECDH1_COFACTOR_DERIVE:
        return ParameterForm::ecdh;
    default:
        for (CK_MECHANISM_TYPE pss : sha3_pss) {
            if (type == pss) return ParameterForm::pss;
        }
        return ParameterForm::none;
    }
}

FormFields form_fields(ParameterForm form) {
    switch (form) {
    case ParameterForm::gcm:
        return {gcm_fields, 3};
    case ParameterForm::oaep:
        return {oaep_fields, 3};
    case ParameterForm::pss:
        return {pss_fields, 3};
    case ParameterForm::ecdh:
        return {ecdh_fields, 3};
    case ParameterForm::none:
        break;
    }
    return {nullptr, 0};
}

void Mechanism::set_bytes(std::string_view parameter) {
    form_ = ParameterForm::none;
    mechanism_.pParameter = const_cast<char*>(parameter.data());
    mechanism_.ulParameterLen = parameter.size();
}

void Mechanism::set_structure(ParameterForm form, const FieldValues& values) {
    form_ = form;
    structure_ = {};
    switch (form) {
    case ParameterForm::gcm:
        structure_.gcm.pIv = pointer(values.bytes[0]);
        structure_.gcm.ulIvLen = values.bytes[0].size();
        structure_.gcm.ulIvBits = values.bytes[0].size() * 8;
        structure_.gcm.pAAD = pointer(values.bytes[1]);
        structure_.gcm.ulAADLen = values.bytes[1].size();
        structure_.gcm.ulTagBits = number_or(values, 2, 128);
        mechanism_.pParameter = &structure_.gcm;
        mechanism_.ulParameterLen = sizeof structure_.gcm;
        break;
    case ParameterForm::oaep:
        structure_.oaep.hashAlg = number_or(values, 0, 0);
        structure_.oaep.mgf = number_or(values, 1, 0);
        // The label is the only source PKCS#11 defines.
        structure_.oaep.source = CKZ_DATA_SPECIFIED;
        structure_.oaep.pSourceData = pointer(values.bytes[2]);
        structure_.oaep.ulSourceDataLen = values.bytes[2].size();
        mechanism_.pParameter = &structure_.oaep;
        mechanism_.ulParameterLen = sizeof structure_.oaep;
        break;
    case ParameterForm::pss:
        structure_.pss.hashAlg = number_or(values, 0, 0);
        structure_.pss.mgf = number_or(values, 1, 0);
        structure_.pss.sLen = number_or(values, 2, 0);
        mechanism_.pParameter = &structure_.pss;
        mechanism_.ulParameterLen = sizeof structure_.pss;
        break;
    case ParameterForm::ecdh:
        structure_.ecdh.kdf = number_or(values, 0, CKD_NULL);
        structure_.ecdh.pPublicData = pointer(values.bytes[1]);
        structure_.ecdh.ulPublicDataLen = values.bytes[1].size();
        structure_.ecdh.pSharedData = pointer(values.bytes[2]);
        structure_.ecdh.ulSharedDataLen = values.bytes[2].size();
        mechanism_.pParameter = &structure_.ecdh;
        mechanism_.ulParameterLen = sizeof structure_.ecdh;
        break;
    case ParameterForm::none:
        mechanism_.pParameter = nullptr;
        mechanism_.ulParameterLen = 0;
        break;
    }
}

std::string Mechanism::identity() const {
    std::string out;
    append_ulong(&out, mechanism_.mechanism);
    append_ulong(&out, static_cast<CK_ULONG>(form_));
    switch (form_) {
    case ParameterForm::none:
        append_bytes(&out, mechanism_.pParameter, mechanism_.ulParameterLen);
        break;
    case ParameterForm::gcm:
        append_bytes(&out, structure_.gcm.pIv, structure_.gcm.ulIvLen);
        append_bytes(&out, structure_.gcm.pAAD, structure_.gcm.ulAADLen);
        append_ulong(&out, structure_.gcm.ulTagBits);
        break;
    case ParameterForm::oaep:
        append_ulong(&out, structure_.oaep.hashAlg);
        append_ulong(&out, structure_.oaep.mgf);
        append_bytes(&out, structure_.oaep.pSourceData, structure_.oaep.ulSourceDataLen);
        break;
    case ParameterForm::pss:
        append_ulong(&out, structure_.pss.hashAlg);
        append_ulong(&out, structure_.pss.mgf);
        append_ulong(&out, structure_.pss.sLen);
        break;
    case ParameterForm::ecdh:
        append_ulong(&out, structure_.ecdh.kdf);
        append_bytes(&out, structure_.ecdh.pPublicData, structure_.ecdh.ulPublicDataLen);
        append_bytes(&out, structure_.ecdh.pSharedData, structure_.ecdh.ulSharedDataLen);
        break;
    }
    return out;
}

}  // namespace kvx::p11wrap
