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

enum class BufferOperation { sign, encrypt, decrypt };

// allocated 0 asks for the length only (returned in *length); otherwise the output bytes
// (at most allocated of them) are in *output, which is wiped when released (plaintext).
CK_RV buffer_operation(const Module& module, BufferOperation operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                       CK_MECHANISM* mechanism, std::string_view data, CK_ULONG allocated, CK_ULONG* length,
                       SecretBuffer* output);

// At most find_objects_limit handles of one search.
inline constexpr CK_ULONG find_objects_limit = 256;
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

}  // namespace kvx::p11wrap
