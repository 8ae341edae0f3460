#include "libex/p11wrap/operations.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libex/p11wrap/guarded_call.h"
#include "log/log_printf.h"

namespace kvx::p11wrap {

namespace {

CK_UTF8CHAR* text_bytes(OptionalText text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data)); }

CK_BYTE* data_bytes(std::string_view data) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())); }

// The second call of a two-call list. An absurd count is refused like a failed allocation.
template <typename T> bool allocate_list(CK_ULONG count, std::vector<T>* list) {
    if (count > max_list_entries) return false;
    try {
        // Never an empty array: a null pointer would turn the second call into a size query.
        list->assign(std::max<CK_ULONG>(count, 1), T());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

template <typename T> void keep_reported(CK_ULONG count, std::vector<T>* list) {
    list->resize(std::min<size_t>(count, list->size()));
}

}  // namespace

CK_RV get_slot_list(const Module& module, bool token_present, std::vector<CK_SLOT_ID>* slots) {
    slots->clear();
    log_caller_printf("p11_lib_get_slot_list", "P11_LIB: %x, bTokenPresent: %d", static_cast<const void*>(&module),
                      token_present ? 1 : 0);
    GuardedSequence sequence;
    const CK_BBOOL present = token_present ? CK_TRUE : CK_FALSE;
    CK_ULONG count = 0;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetSlotList(present, nullptr, &count));
    log_caller_printf("p11_lib_get_slot_list", "C_GetSlotList(NULL) rv: %x", rv);
    if (rv != CKR_OK) return rv;
    if (!allocate_list(count, slots)) return CKR_HOST_MEMORY;
    rv = P11_CALL(sequence, module.functions->C_GetSlotList(present, slots->data(), &count));
    log_caller_printf("p11_lib_get_slot_list", "C_GetSlotList(!NULL) rv: %x", rv);
    if (rv != CKR_OK) {
        slots->clear();
        return rv;
    }
    keep_reported(count, slots);
    return CKR_OK;
}

CK_RV get_slot_info(const Module& module, CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    log_caller_printf("p11_lib_get_slot_info", "slotId: %d", slot);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetSlotInfo(slot, info));
    log_caller_printf("p11_lib_get_slot_info", "C_GetSlotInfo: rv: %x", rv);
    return rv;
}

CK_RV get_token_info(const Module& module, CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    log_caller_printf("p11_lib_get_token_info", "slotId: %d", slot);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetTokenInfo(slot, info));
    log_caller_printf("p11_lib_get_token_info", "C_GetTokenInfo: rv: %x", rv);
    return rv;
}

CK_RV get_mechanism_list(const Module& module, CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>* mechanisms) {
    mechanisms->clear();
    log_caller_printf("p11_lib_get_mechanism_list", "slotId: %d", slot);
    GuardedSequence sequence;
    CK_ULONG count = 0;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetMechanismList(slot, nullptr, &count));
    if (rv == CKR_OK) {
        if (!allocate_list(count, mechanisms)) return CKR_HOST_MEMORY;
        rv = P11_CALL(sequence, module.functions->C_GetMechanismList(slot, mechanisms->data(), &count));
    }
    log_caller_printf("p11_lib_get_mechanism_list", "C_GetMechanismList: rv: %x", rv);
    if (rv != CKR_OK) {
        mechanisms->clear();
        return rv;
    }
    keep_reported(count, mechanisms);
    return CKR_OK;
}

CK_RV get_mechanism_info(const Module& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    log_caller_printf("p11_lib_get_mechanism_info", "slotId: %d, mechanismType: %d", slot, type);
    GuardedSequence sequence;
    return P11_CALL(sequence, module.functions->C_GetMechanismInfo(slot, type, info));
}

CK_RV open_session(const Module& module, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
    log_caller_printf("p11_lib_open_session", "slotId: %d, flags: %x", slot, flags);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_OpenSession(slot, flags, nullptr, nullptr, session));
    log_caller_printf("p11_lib_open_session", "C_OpenSession: rv: %x", rv);
    return rv;
}

CK_RV close_session(const Module& module, CK_SESSION_HANDLE session) {
    log_caller_printf("p11_lib_close_session", "hSession: %x", session);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CloseSession(session));
    log_caller_printf("p11_lib_close_session", "C_CloseSession: rv: %x", rv);
    return rv;
}

CK_RV close_all_sessions(const Module& module, CK_SLOT_ID slot) {
    log_caller_printf("p11_lib_close_all_sessions", "slotId: %x", slot);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CloseAllSessions(slot));
    log_caller_printf("p11_lib_close_all_sessions", "C_CloseAllSessions: rv: %x", rv);
    return rv;
}

CK_RV login(const Module& module, CK_SESSION_HANDLE session, CK_USER_TYPE user, OptionalText pin) {
    log_caller_printf("p11_lib_login", "hSession: %x, userType: %x, szPin:%P", session, user, pin.data, pin.size);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_Login(session, user, text_bytes(pin), pin.size));
    log_caller_printf("p11_lib_login", "C_Login: rv: %x", rv);
    return rv;
}

CK_RV logout(const Module& module, CK_SESSION_HANDLE session) {
    log_caller_printf("p11_lib_logout", "hSession: %x", session);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_Logout(session));
    log_caller_printf("p11_lib_logout", "C_Logout: rv: %x", rv);
    return rv;
}

CK_RV get_session_info(const Module& module, CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    log_caller_printf("p11_lib_get_session_info", "hSession: %x", session);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetSessionInfo(session, info));
    log_caller_printf("p11_lib_get_session_info", "C_GetSessionInfo: rv: %x", rv);
    return rv;
}

CK_RV change_pin(const Module& module, CK_SESSION_HANDLE session, OptionalText old_pin, OptionalText new_pin) {
    log_caller_printf("p11_lib_change_pin", "hSession: %x, szOldPin:%P, szNewPin:%P", session, old_pin.data,
                      old_pin.size, new_pin.data, new_pin.size);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_SetPIN(session, text_bytes(old_pin), old_pin.size,
                                                             text_bytes(new_pin), new_pin.size));
    log_caller_printf("p11_lib_change_pin", "C_SetPIN: rv: %x", rv);
    return rv;
}

CK_RV reset_pin(const Module& module, CK_SESSION_HANDLE session, OptionalText new_pin) {
    log_caller_printf("p11_lib_reset_pin", "hSession: %x, szNewPin:%P", session, new_pin.data, new_pin.size);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_InitPIN(session, text_bytes(new_pin), new_pin.size));
    log_caller_printf("p11_lib_reset_pin", "C_InitPIN: rv: %x", rv);
    return rv;
}

CK_RV init_token(const Module& module, CK_SLOT_ID slot, OptionalText so_pin, OptionalText label) {
    log_caller_printf("p11_lib_init_token", "slotId: %d, szPin:%P, label: %s", slot, so_pin.data, so_pin.size,
                      label.data != nullptr ? label.data : "<null>");
    // The module reads exactly 32 bytes of label.
    CK_UTF8CHAR field[32];
    CK_UTF8CHAR* label_field = nullptr;
    if (label.data != nullptr) {
        std::memset(field, ' ', sizeof field);
        std::memcpy(field, label.data, std::min(label.size, sizeof field));
        label_field = field;
    }
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_InitToken(slot, text_bytes(so_pin), so_pin.size, label_field));
    log_caller_printf("p11_lib_init_token", "C_InitToken: rv: %x", rv);
    return rv;
}

namespace {

struct BufferCalls {
    const char* caller;
    const char* init_line;
    const char* call_line;
    CK_RV (*init)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
    CK_RV (*call)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
};

const BufferCalls sign_calls = {
    "p11_lib_sign_buffer",
    "C_SignInit: rv: %x",
    "C_Sign: rv: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
        return f->C_SignInit(s, m, k);
    },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) {
        return f->C_Sign(s, in, n, out, len);
    },
};
const BufferCalls encrypt_calls = {
    "p11_lib_encrypt_buffer",
    "C_EncryptInit: rv: %x",
    "C_Encrypt: rv: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
        return f->C_EncryptInit(s, m, k);
    },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) {
        return f->C_Encrypt(s, in, n, out, len);
    },
};
const BufferCalls decrypt_calls = {
    "p11_lib_decrypt_buffer",
    "C_DecryptInit: rv: %x",
    "C_Decrypt: rv: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
        return f->C_DecryptInit(s, m, k);
    },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) {
        return f->C_Decrypt(s, in, n, out, len);
    },
};

// A size query (a call without a buffer) leaves a single-part operation active, and modules
// end it only with a call that has a buffer of the size they ask for. That call's output is
// thrown away.
CK_RV end_pending_operation(const Module& module, const BufferCalls& calls, GuardedSequence& sequence,
                            CK_SESSION_HANDLE session, std::string_view data) {
    CK_ULONG length = 0;
    CK_RV rv =
        P11_CALL(sequence, calls.call(module.functions, session, data_bytes(data), data.size(), nullptr, &length));
    log_caller_printf(calls.caller, calls.call_line, rv);
    if (rv != CKR_OK || length == 0) return rv;
    if (length > max_value_length) return CKR_HOST_MEMORY;
    SecretBuffer discarded(length);
    if (!discarded) return CKR_HOST_MEMORY;
    rv = P11_CALL(sequence,
                  calls.call(module.functions, session, data_bytes(data), data.size(), discarded.data(), &length));
    log_caller_printf(calls.caller, calls.call_line, rv);
    return rv;
}

}  // namespace

CK_RV buffer_operation(const Module& module, BufferOperation operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                       CK_MECHANISM* mechanism, std::string_view data, CK_ULONG allocated, CK_ULONG* length,
                       SecretBuffer* output) {
    output->reset();
    *length = 0;
    const BufferCalls& calls = operation == BufferOperation::sign      ? sign_calls
                               : operation == BufferOperation::encrypt ? encrypt_calls
                                                                       : decrypt_calls;
    switch (operation) {
    case BufferOperation::sign:
        log_caller_printf("p11_lib_sign_buffer", "hSession: %x, mechanism: %x, hKey: %x, allocatedSize: %d", session,
                          mechanism->mechanism, key, allocated);
        log_caller_printf("p11_lib_sign_buffer", "to sign: %x, %b", data.size(), data.data(), data.size());
        break;
    case BufferOperation::encrypt:
        log_caller_printf("p11_lib_encrypt_buffer", "hSession: %x, mechanism: %x, hKey: %x, allocatedSize: %d", session,
                          mechanism->mechanism, key, allocated);
        break;
    case BufferOperation::decrypt:
        log_caller_printf("p11_lib_decrypt_buffer", "hSession: %x, mechanism: %x, hKey: %x, allocatedSize: %d", session,
                          mechanism->mechanism, key, allocated);
        break;
    }

    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = P11_CALL(sequence, calls.init(functions, session, mechanism, key));
    log_caller_printf(calls.caller, calls.init_line, rv);
    if (rv == CKR_OPERATION_ACTIVE && operation == BufferOperation::sign) {
        CK_ULONG ignored = 0;
        rv = P11_CALL(sequence, functions->C_SignFinal(session, nullptr, &ignored));
        log_caller_printf("p11_lib_sign_buffer", "C_SignFinal: rv: %x", rv);
        rv = P11_CALL(sequence, calls.init(functions, session, mechanism, key));
        log_caller_printf(calls.caller, calls.init_line, rv);
    }
    if (rv == CKR_OPERATION_ACTIVE) {
        rv = end_pending_operation(module, calls, sequence, session, data);
        if (sequence.faulted()) return rv;
        rv = P11_CALL(sequence, calls.init(functions, session, mechanism, key));
        log_caller_printf(calls.caller, calls.init_line, rv);
    }
    if (rv != CKR_OK) return rv;

    if (allocated > max_value_length) return CKR_HOST_MEMORY;
    *output = SecretBuffer(allocated);
    if (!*output) return CKR_HOST_MEMORY;
    CK_ULONG out_length = allocated;
    rv = P11_CALL(sequence, calls.call(functions, session, data_bytes(data), data.size(),
                                       allocated > 0 ? output->data() : nullptr, &out_length));
    log_caller_printf(calls.caller, calls.call_line, rv);
    if (rv != CKR_OK) {
        output->reset();
        return rv;
    }
    // A module that claims more than the buffer holds is not believed.
    if (allocated > 0) out_length = std::min(out_length, allocated);
    *length = out_length;
    if (allocated > 0) output->set_size(out_length);
    switch (operation) {
    case BufferOperation::sign:
        if (allocated > 0) {
            log_caller_printf("p11_lib_sign_buffer", "signature: %x, %b", out_length, output->data(), output->size());
        } else {
            log_caller_printf("p11_lib_sign_buffer", "signature len: %x", out_length);
        }
        break;
    case BufferOperation::encrypt:
        if (allocated > 0) {
            log_caller_printf("p11_lib_encrypt_buffer", "encrypted: %x, %b", out_length, output->data(),
                              output->size());
        } else {
            log_caller_printf("p11_lib_encrypt_buffer", "encrypted len: %x", out_length);
        }
        break;
    case BufferOperation::decrypt:
        log_caller_printf("p11_lib_decrypt_buffer", "decrypted len: %x", out_length);
        break;
    }
    return CKR_OK;
}

CK_RV find_objects(const Module& module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   std::vector<CK_OBJECT_HANDLE>* objects) {
    objects->assign(find_objects_limit, 0);
    log_caller_printf("p11_lib_find_objects", "ulCount=%x", count);
    GuardedSequence sequence;
    CK_RV rv =
        P11_CALL(sequence, module.functions->C_FindObjectsInit(session, count > 0 ? attributes : nullptr, count));
    CK_ULONG found = 0;
    if (rv == CKR_OK) {
        rv = P11_CALL(sequence, module.functions->C_FindObjects(session, objects->data(), find_objects_limit, &found));
        // Ended on failure as well: a search left open would refuse every later one.
        P11_CALL(sequence, module.functions->C_FindObjectsFinal(session));
    }
    if (rv != CKR_OK) {
        objects->clear();
        return rv;
    }
    keep_reported(found, objects);
    return CKR_OK;
}

CK_RV get_attribute_value(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, bool size_only, CK_ULONG* length, SecretBuffer* value) {
    value->reset();
    *length = 0;
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetAttributeValue(session, object, &attribute, 1));
    log_caller_printf("p11_lib_get_attribute_value", "(1) rv: %x, %x", rv, attribute.ulValueLen);
    if (rv != CKR_OK) return rv;
    if (size_only) {
        log_caller_printf("p11_lib_get_attribute_value", "requested only size: %x", attribute.ulValueLen);
        *length = attribute.ulValueLen;
        return CKR_OK;
    }
    const CK_ULONG capacity = attribute.ulValueLen;
    if (capacity > max_value_length) return CKR_HOST_MEMORY;
    *value = SecretBuffer(capacity);
    if (!*value) return CKR_HOST_MEMORY;
    attribute.pValue = capacity > 0 ? value->data() : nullptr;
    rv = P11_CALL(sequence, module.functions->C_GetAttributeValue(session, object, &attribute, 1));
    log_caller_printf("p11_lib_get_attribute_value", "(2) rv: %x, %x", rv, attribute.ulValueLen);
    if (rv != CKR_OK) {
        value->reset();
        return rv;
    }
    log_caller_printf("p11_lib_get_attribute_value", "%x", attribute.ulValueLen);
    *length = std::min(attribute.ulValueLen, capacity);
    value->set_size(*length);
    return CKR_OK;
}

CK_RV set_attribute_value(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count) {
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_SetAttributeValue(session, object, attributes, count));
    if (rv == CKR_OK) log_caller_printf("p11_lib_set_attribute_value", "C_SetAttributeValue() rv=%x", rv);
    return rv;
}

CK_RV create_object(const Module& module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                    CK_OBJECT_HANDLE* object) {
    log_caller_printf("p11_lib_create_object", "ulCount=%x", count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CreateObject(session, attributes, count, object));
    log_caller_printf("p11_lib_create_object", "C_CreateObject: rv=%x", rv);
    return rv;
}

CK_RV generate_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* attributes,
                   CK_ULONG count, CK_OBJECT_HANDLE* key) {
    log_caller_printf("p11_lib_generate_key", "ulCountPub=%x", count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GenerateKey(session, mechanism, attributes, count, key));
    log_caller_printf("p11_lib_generate_key", "C_GenerateKey() rv=%x", rv);
    return rv;
}

CK_RV generate_key_pair(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                        CK_ATTRIBUTE* public_attributes, CK_ULONG public_count, CK_ATTRIBUTE* private_attributes,
                        CK_ULONG private_count, CK_OBJECT_HANDLE* public_key, CK_OBJECT_HANDLE* private_key) {
    log_caller_printf("p11_lib_generate_key_pair", "ulCountPub=%x ulCountPriv=%x", public_count, private_count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(
        sequence, module.functions->C_GenerateKeyPair(session, mechanism, public_attributes, public_count,
                                                      private_attributes, private_count, public_key, private_key));
    log_caller_printf("p11_lib_generate_key_pair", "C_GenerateKeyPair() rv=%x", rv);
    return rv;
}

CK_RV destroy_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_DestroyObject(session, object));
    log_caller_printf("p11_lib_destroy_object", "C_DestroyObject() rv=%x", rv);
    return rv;
}

}  // namespace kvx::p11wrap
