// A mechanism for one module call: its type and parameter. The parameter is either bytes the
// script gave (structures without pointers: a PSS structure, a CBC IV) or one of the structures
// that hold pointers, built here from named fields; the bytes they point to belong to the
// caller and must outlive the call.
#pragma once
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kvx::p11wrap {

enum class ParameterForm { none, gcm, oaep, pss, ecdh };

// The table form a mechanism takes, none when it has none.
ParameterForm parameter_form(CK_MECHANISM_TYPE type);

enum class FieldKind { number, bytes };

struct ParameterField {
    const char* name;
    FieldKind kind;
};

// The named fields of a form, in a fixed order (the index of a field in the values below).
struct FormFields {
    const ParameterField* fields;
    size_t count;
};
FormFields form_fields(ParameterForm form);
inline constexpr size_t max_parameter_fields = 4;

// The values of a form's fields, by the field's index; an absent field keeps its default.
struct FieldValues {
    CK_ULONG numbers[max_parameter_fields] = {};
    std::string_view bytes[max_parameter_fields] = {};
    bool present[max_parameter_fields] = {};
};

class Mechanism {
public:
    explicit Mechanism(CK_MECHANISM_TYPE type = 0) { mechanism_.mechanism = type; }
    // The structure points into itself: a copy would point into the original.
    Mechanism(const Mechanism&) = delete;
    Mechanism& operator=(const Mechanism&) = delete;

    void set_bytes(std::string_view parameter);
    // Builds the structure of the form from the fields; absent fields take their defaults.
    void set_structure(ParameterForm form, const FieldValues& values);

    CK_MECHANISM* get() { return &mechanism_; }
    CK_MECHANISM_TYPE type() const { return mechanism_.mechanism; }
    // Equal for two mechanisms that make the module do the same: the type, the parameter's
    // bytes and whatever its structure points to.
    std::string identity() const;

private:
    CK_MECHANISM mechanism_ = {0, nullptr, 0};
    ParameterForm form_ = ParameterForm::none;
    union {
        CK_GCM_PARAMS gcm;
        CK_RSA_PKCS_OAEP_PARAMS oaep;
        CK_RSA_PKCS_PSS_PARAMS pss;
        CK_ECDH1_DERIVE_PARAMS ecdh;
    } structure_ = {};
};

}  // namespace kvx::p11wrap
