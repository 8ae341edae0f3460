// The P11_LIB methods without the interpreter: one function per method, each logging its
// steps, calling the module under the fault guard and answering the module's CK_RV (or the
// fault code, or CKR_HOST_MEMORY when a buffer cannot be had).
#pragma once
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "libex/p11wrap/module.h"

namespace kvx::p11wrap {

// An optional text argument (PIN, label): data is null when it is absent.
struct OptionalText {
    const char* data = nullptr;
    size_t size = 0;
};

CK_RV get_slot_list(const Module& module, bool token_present, std::vector<CK_SLOT_ID>* slots);
CK_RV get_slot_info(const Module& module, CK_SLOT_ID slot, CK_SLOT_INFO* info);
CK_RV get_token_info(const Module& module, CK_SLOT_ID slot, CK_TOKEN_INFO* info);
CK_RV get_mechanism_list(const Module& module, CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>* mechanisms);
CK_RV get_mechanism_info(const Module& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
CK_RV open_session(const Module& module, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session);
CK_RV close_session(const Module& module, CK_SESSION_HANDLE session);
CK_RV close_all_sessions(const Module& module, CK_SLOT_ID slot);
CK_RV login(const Module& module, CK_SESSION_HANDLE session, CK_USER_TYPE user, OptionalText pin);
CK_RV logout(const Module& module, CK_SESSION_HANDLE session);
CK_RV get_session_info(const Module& module, CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
CK_RV change_pin(const Module& module, CK_SESSION_HANDLE session, OptionalText old_pin, OptionalText new_pin);
CK_RV reset_pin(const Module& module, CK_SESSION_HANDLE session, OptionalText new_pin);
// The label is blank-padded or cut to the 32 bytes of the PKCS#11 field.
CK_RV init_token(const Module& module, CK_SLOT_ID slot, OptionalText so_pin, OptionalText label);

// Every object of the search: C_FindObjects is called until it gives fewer than asked.
CK_RV find_objects(const Module& module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   std::vector<CK_OBJECT_HANDLE>* objects);
// size_only leaves *value empty.
CK_RV get_attribute_value(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, bool size_only, CK_ULONG* length, SecretBuffer* value);
CK_RV set_attribute_value(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count);
CK_RV create_object(const Module& module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                    CK_OBJECT_HANDLE* object);
CK_RV generate_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* attributes,
                   CK_ULONG count, CK_OBJECT_HANDLE* key);
CK_RV generate_key_pair(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                        CK_ATTRIBUTE* public_attributes, CK_ULONG public_count, CK_ATTRIBUTE* private_attributes,
                        CK_ULONG private_count, CK_OBJECT_HANDLE* public_key, CK_OBJECT_HANDLE* private_key);
CK_RV destroy_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV copy_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                  CK_ULONG count, CK_OBJECT_HANDLE* copy);
CK_RV get_object_size(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);

// The values of several attributes in one C_GetAttributeValue, with buffers kvx sizes;
// attributes whose values did not fit have their lengths asked and are read once more. An
// attribute the module does not give (sensitive, unknown to it) has no value: present[i] is
// false, and the result is the module's reason (CKR_ATTRIBUTE_SENSITIVE,
// CKR_ATTRIBUTE_TYPE_INVALID) when every other value was read.
struct AttributeValues {
    std::vector<CK_ATTRIBUTE> attributes;  // pointers into storage
    std::vector<bool> present;
    SecretBuffer storage;
};
CK_RV get_attribute_values(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           const std::vector<CK_ATTRIBUTE_TYPE>& types, AttributeValues* values);
// True for the results of get_attribute_values that still come with values.
inline bool attribute_values_follow(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV wrap_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping_key,
               CK_OBJECT_HANDLE key, SecretBuffer* wrapped);
CK_RV unwrap_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                 CK_OBJECT_HANDLE unwrapping_key, std::string_view wrapped, CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE* key);
CK_RV derive_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base_key,
                 CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key);

CK_RV generate_random(const Module& module, CK_SESSION_HANDLE session, CK_ULONG length, SecretBuffer* bytes);
CK_RV seed_random(const Module& module, CK_SESSION_HANDLE session, std::string_view seed);

CK_RV wait_for_slot_event(const Module& module, CK_FLAGS flags, CK_SLOT_ID* slot);
CK_RV get_info(const Module& module, CK_INFO* info);

}  // namespace kvx::p11wrap
