/*
 * Each function here turns one request into one or more calls on the module's function table and
 * hands back the resulting CK_RV. Calls that belong together, such as a size query and the read
 * after it, share one GuardedSequence. Lists and values are sized by asking the module first,
 * checked against the limits in module.h, and then cut to what the last call reported. Functions
 * that change a session, the login or an object first drop the outputs kept for it. None of them
 * tests closed(), so the caller must pass an open module.
 */
#include "libex/p11wrap/operations.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libex/p11wrap/buffer_operations.h"
#include "libex/p11wrap/guarded_call.h"
#include "log/log_printf.h"

namespace kvx::p11wrap {

namespace {

// PKCS#11 declares its input texts as non-const, hence the casts. An absent text stays a null
// pointer with size 0, which is how the module tells "no PIN given" from an empty one.
CK_UTF8CHAR* text_bytes(OptionalText text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data)); }

// The length travels separately in each call, so zero bytes inside the data do not end it.
CK_BYTE* data_bytes(std::string_view data) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())); }

// The second call of a two-call list. An absurd count is refused like a failed allocation.
template <typename T> bool allocate_list(CK_ULONG count, std::vector<T>* list) {
    // Checked before the list is touched, so a refused count leaves it as the caller cleared it.
    // The limit is 1,048,576 entries.
    if (count > max_list_entries) return false;
    try {
        // Never an empty array: a null pointer would turn the second call into a size query.
        list->assign(std::max<CK_ULONG>(count, 1), T());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Cuts the list to the count of the second call, which may differ from the first. If 3 entries
// were allocated and the module now reports 2, two stay; if none were reported, the single spare
// entry of allocate_list goes. The minimum keeps a larger count from adding entries the module
// never wrote.
template <typename T> void keep_reported(CK_ULONG count, std::vector<T>* list) {
    list->resize(std::min<size_t>(count, list->size()));
}

}  // namespace

// Asks for the count with a null array, allocates, then asks again for the identifiers. The same
// present flag must go to both calls, or the count would not match the list. On failure the list
// comes back empty.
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
    // count goes in as the room available and comes back as the number written. A slot that
    // appears between the two calls can make the module answer CKR_BUFFER_TOO_SMALL; there is no
    // retry, so that code reaches the caller.
    rv = P11_CALL(sequence, module.functions->C_GetSlotList(present, slots->data(), &count));
    log_caller_printf("p11_lib_get_slot_list", "C_GetSlotList(!NULL) rv: %x", rv);
    if (rv != CKR_OK) {
        slots->clear();
        return rv;
    }
    keep_reported(count, slots);
    return CKR_OK;
}

// The structure is filled by the module alone, so its contents count only when the result is
// CKR_OK. Its text fields are blank-padded and have no terminating zero.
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

// Uses the same two calls as get_slot_list, but a failure of either one runs into the shared log
// line and clean-up below. Only a refused allocation leaves earlier, and is not logged.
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

// The result goes straight back to the caller, so unlike its neighbours this function logs only
// the request.
CK_RV get_mechanism_info(const Module& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    log_caller_printf("p11_lib_get_mechanism_info", "slotId: %d, mechanismType: %d", slot, type);
    GuardedSequence sequence;
    return P11_CALL(sequence, module.functions->C_GetMechanismInfo(slot, type, info));
}

// The two null pointers mean that no notification callback is registered. The flags go through
// unchanged, so the caller has to include CKF_SERIAL_SESSION itself, which PKCS#11 requires.
CK_RV open_session(const Module& module, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
    log_caller_printf("p11_lib_open_session", "slotId: %d, flags: %x", slot, flags);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_OpenSession(slot, flags, nullptr, nullptr, session));
    log_caller_printf("p11_lib_open_session", "C_OpenSession: rv: %x", rv);
    return rv;
}

CK_RV close_session(const Module& module, CK_SESSION_HANDLE session) {
    log_caller_printf("p11_lib_close_session", "hSession: %x", session);
    // Dropped before the call and whatever its result. A module may give the same handle to a
    // later session, which must not find outputs of this one.
    drop_kept(module, session);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CloseSession(session));
    log_caller_printf("p11_lib_close_session", "C_CloseSession: rv: %x", rv);
    return rv;
}

CK_RV close_all_sessions(const Module& module, CK_SLOT_ID slot) {
    log_caller_printf("p11_lib_close_all_sessions", "slotId: %x", slot);
    // A kept output records its session but not its slot, so those of one slot cannot be picked
    // out. Everything kept for the module goes, which costs sessions on other slots no more than a
    // repeated operation.
    drop_all_kept(module);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CloseAllSessions(slot));
    log_caller_printf("p11_lib_close_all_sessions", "C_CloseAllSessions: rv: %x", rv);
    return rv;
}

// An absent PIN reaches the module as a null pointer with length 0, the form PKCS#11 uses for
// tokens with their own PIN entry.
CK_RV login(const Module& module, CK_SESSION_HANDLE session, CK_USER_TYPE user, OptionalText pin) {
    log_caller_printf("p11_lib_login", "hSession: %x, userType: %x, szPin:%P", session, user, pin.data, pin.size);
    // Outputs kept under one login are not handed out under another.
    drop_all_kept(module);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_Login(session, user, text_bytes(pin), pin.size));
    log_caller_printf("p11_lib_login", "C_Login: rv: %x", rv);
    return rv;
}

CK_RV logout(const Module& module, CK_SESSION_HANDLE session) {
    log_caller_printf("p11_lib_logout", "hSession: %x", session);
    // The login state of a token is shared by all sessions the application has with it, so
    // dropping the outputs of this one session would not be enough.
    drop_all_kept(module);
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

// Both PINs are passed with explicit lengths. In the log call each %P takes two arguments, pointer
// and size, so the argument list must keep them in pairs.
CK_RV change_pin(const Module& module, CK_SESSION_HANDLE session, OptionalText old_pin, OptionalText new_pin) {
    log_caller_printf("p11_lib_change_pin", "hSession: %x, szOldPin:%P, szNewPin:%P", session, old_pin.data,
                      old_pin.size, new_pin.data, new_pin.size);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_SetPIN(session, text_bytes(old_pin), old_pin.size,
                                                             text_bytes(new_pin), new_pin.size));
    log_caller_printf("p11_lib_change_pin", "C_SetPIN: rv: %x", rv);
    return rv;
}

// Goes through C_InitPIN, which needs no old PIN but a session logged in as security officer;
// change_pin is the way for a user who knows the old one.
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
    // Stays null when no label was given, so the module sees the absence rather than 32 blanks.
    // The array it may point to is declared outside the branch because it must live until the call
    // is done.
    CK_UTF8CHAR* label_field = nullptr;
    if (label.data != nullptr) {
        // The blanks go in first, so the copy only has to overwrite the front: a label of 5 bytes
        // leaves 27 blanks behind it, one of 40 bytes loses its last 8. The cut counts bytes, so
        // it can fall inside a multi-byte character.
        std::memset(field, ' ', sizeof field);
        std::memcpy(field, label.data, std::min(label.size, sizeof field));
        label_field = field;
    }
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_InitToken(slot, text_bytes(so_pin), so_pin.size, label_field));
    log_caller_printf("p11_lib_init_token", "C_InitToken: rv: %x", rv);
    return rv;
}

// Runs a whole search: init, batches of handles until one is not full, final. With 300 matches the
// first batch brings 64, the second asks for 256 and brings 236, which ends the loop with 300
// handles. With exactly 64 matches a second call that finds nothing is needed to know the end. A
// failure in any batch discards the handles already read.
CK_RV find_objects(const Module& module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   std::vector<CK_OBJECT_HANDLE>* objects) {
    objects->clear();
    log_caller_printf("p11_lib_find_objects", "ulCount=%x", count);
    GuardedSequence sequence;
    CK_RV rv =
        P11_CALL(sequence, module.functions->C_FindObjectsInit(session, count > 0 ? attributes : nullptr, count));
    if (rv != CKR_OK) return rv;
    // Most searches find a few objects: the first batch is small, later ones grow.
    CK_ULONG batch = 64;
    for (;;) {
        const size_t at = objects->size();
        // The limit applies to the room about to be added, not to the handles found. Batches of
        // 64, 256, 1024 and then 4096 reach 1,045,824 entries as the last total that fits, so a
        // search that fills all of these ends with CKR_HOST_MEMORY.
        if (at + batch > max_list_entries) {
            rv = CKR_HOST_MEMORY;
            break;
        }
        try {
            objects->resize(at + batch);
        } catch (const std::bad_alloc&) {
            rv = CKR_HOST_MEMORY;
            break;
        }
        CK_ULONG found = 0;
        // The resize above may have moved the array, so the address is taken anew for each batch.
        rv = P11_CALL(sequence, module.functions->C_FindObjects(session, objects->data() + at, batch, &found));
        if (rv != CKR_OK) break;
        // Removes the unused tail of the batch, so the size of the list is again the number of
        // real handles and the next batch starts right behind them. The minimum guards against a
        // module that reports more than it was given room for.
        objects->resize(at + std::min(found, batch));
        if (found < batch) break;
        batch = std::min<CK_ULONG>(batch * 4, 4096);
    }
    // Ended on failure as well: a search left open would refuse every later one.
    P11_CALL(sequence, module.functions->C_FindObjectsFinal(session));
    if (rv != CKR_OK) objects->clear();
    return rv;
}

// Reads one attribute by asking its length first and then its value. A sensitive or unknown
// attribute already fails at the length query, and the module's code is returned with *length 0
// and an empty value.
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
    // Saved because the second call overwrites ulValueLen. The final length is limited to this
    // capacity, so a value that grew between the calls cannot be reported as longer than the
    // buffer.
    const CK_ULONG capacity = attribute.ulValueLen;
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so a module that reports it together
    // with CKR_OK is stopped here too and no buffer of that size is asked for.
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

// The return value is logged only on success; a refusal is visible to the caller alone.
CK_RV set_attribute_value(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // An output computed before the change may no longer be what the object would give, for
    // instance when its permissions are altered. It goes even if the module then refuses the
    // change.
    drop_kept_for_object(module, session, object);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_SetAttributeValue(session, object, attributes, count));
    if (rv == CKR_OK) log_caller_printf("p11_lib_set_attribute_value", "C_SetAttributeValue() rv=%x", rv);
    return rv;
}

// The new handle is written by the module and has a meaning only when the result is CKR_OK. The
// same holds for the other functions here that hand out a handle.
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

// Each half of the pair has its own template with its own count, because the public and the
// private key are separate objects with different attributes.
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
    // Done first because the module may reuse the handle for another object, and an output of the
    // destroyed one must not be found under it.
    drop_kept_for_object(module, session, object);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_DestroyObject(session, object));
    log_caller_printf("p11_lib_destroy_object", "C_DestroyObject() rv=%x", rv);
    return rv;
}

// The source object is left unchanged, so the outputs kept for it stay valid and are not dropped.
// The attributes given here apply to the copy.
CK_RV copy_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                  CK_ULONG count, CK_OBJECT_HANDLE* copy) {
    log_caller_printf("p11_lib_copy_object", "hSession: %x, hObject: %x, ulCount=%x", session, object, count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_CopyObject(session, object, attributes, count, copy));
    log_caller_printf("p11_lib_copy_object", "C_CopyObject: rv=%x", rv);
    return rv;
}

CK_RV get_object_size(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size) {
    log_caller_printf("p11_lib_get_object_size", "hSession: %x, hObject: %x", session, object);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetObjectSize(session, object, size));
    log_caller_printf("p11_lib_get_object_size", "C_GetObjectSize: rv=%x", rv);
    return rv;
}

namespace {

// What kvx offers each value first; most attributes (flags, numbers, labels, identifiers, keys
// up to 4096 bits) fit, certificates do not.
constexpr CK_ULONG first_value_room = 512;

// This marker must be tested before ulValueLen is used as a size, since as a number it is the
// largest possible length.
bool unavailable(const CK_ATTRIBUTE& attribute) { return attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION; }

}  // namespace

// Works in up to three calls: all attributes into rooms of 512 bytes, then the lengths of those
// that gave no value, then the values that were merely too long. For three attributes of which one
// is a 1500-byte certificate, the first block has 1536 bytes, and the final one 3036, with the
// certificate at offset 1536. When everything fits, the first call is the only one.
CK_RV get_attribute_values(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           const std::vector<CK_ATTRIBUTE_TYPE>& types, AttributeValues* values) {
    const char* caller = "p11_lib_get_attribute_values";
    log_caller_printf(caller, "hSession: %x, hObject: %x, ulCount=%x", session, object, types.size());
    const size_t count = types.size();
    // No attribute, nothing to ask: modules refuse an empty template.
    if (count == 0) return CKR_OK;
    if (count > max_list_entries) return CKR_HOST_MEMORY;
    try {
        values->attributes.resize(count);
        values->present.assign(count, false);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    values->storage = SecretBuffer(count * first_value_room);
    if (!values->storage) return CKR_HOST_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        // Every attribute owns a fixed slot, so its offset is its index times 512 and the third
        // step can move the whole block without looking at the single lengths.
        values->attributes[i] = {types[i], values->storage.data() + i * first_value_room, first_value_room};
    }
    GuardedSequence sequence;
    CK_ATTRIBUTE* attributes = values->attributes.data();
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetAttributeValue(session, object, attributes, count));
    log_caller_printf(caller, "(1) rv: %x", rv);
    // CKR_BUFFER_TOO_SMALL is no failure here: it says that some value needs more room, while the
    // others have been filled in. Any other code outside the accepted ones means that no values
    // can be relied on.
    if (!attribute_values_follow(rv) && rv != CKR_BUFFER_TOO_SMALL) return rv;

    // A value too large for its room is marked unavailable like a sensitive one: when any is,
    // the lengths of those tell them apart.
    std::vector<size_t> missing;
    for (size_t i = 0; i < count; ++i) {
        // The second test catches a module that reports the true length of a value that did not
        // fit instead of the marker. Both cases go on to the length query.
        if (unavailable(attributes[i]) || attributes[i].ulValueLen > first_value_room) {
            missing.push_back(i);
        } else {
            values->present[i] = true;
        }
    }
    if (missing.empty()) return CKR_OK;

    std::vector<CK_ATTRIBUTE> asked(missing.size());
    // Null pointers make this a pure length query. An attribute that is still unavailable now is
    // one the module will not give, rather than one that was too long.
    for (size_t j = 0; j < missing.size(); ++j) asked[j] = {types[missing[j]], nullptr, 0};
    rv = P11_CALL(sequence, module.functions->C_GetAttributeValue(session, object, asked.data(), asked.size()));
    log_caller_printf(caller, "(2) rv: %x", rv);
    if (!attribute_values_follow(rv)) return rv;
    // Kept for the end, where it explains any attribute left without a value.
    CK_RV reason = rv;
    // The values that did not fit, read into rooms of the sizes asked for.
    std::vector<CK_ATTRIBUTE> reread;
    std::vector<size_t> reread_index;
    std::vector<CK_ULONG> rooms;
    size_t room = 0;
    for (size_t j = 0; j < asked.size(); ++j) {
        if (unavailable(asked[j])) continue;
        // The sum is compared by subtraction so that it cannot overflow; room never passes the
        // limit, so the difference is never negative. With 200,000,000 bytes already counted,
        // 68,435,456 remain, and a value of 100,000,000 is refused.
        if (asked[j].ulValueLen > max_value_length - room) return CKR_HOST_MEMORY;
        room += asked[j].ulValueLen;
        reread.push_back(asked[j]);
        // reread leaves out the attributes that are refused, so its positions differ from those of
        // the request. This index leads each value back to its place, and rooms keeps the size
        // that the next call overwrites in ulValueLen.
        reread_index.push_back(missing[j]);
        rooms.push_back(asked[j].ulValueLen);
    }
    if (!reread.empty()) {
        const size_t first = count * first_value_room;
        // One block takes the old slots in front and the long values behind them, so that a single
        // storage owns everything the attributes point to.
        SecretBuffer joined(first + room);
        if (!joined) return CKR_HOST_MEMORY;
        size_t at = first;
        for (size_t j = 0; j < reread.size(); ++j) {
            reread[j].pValue = rooms[j] > 0 ? joined.data() + at : nullptr;
            at += rooms[j];
        }
        const CK_RV values_rv =
            P11_CALL(sequence, module.functions->C_GetAttributeValue(session, object, reread.data(), reread.size()));
        log_caller_printf(caller, "(3) rv: %x", values_rv);
        if (!attribute_values_follow(values_rv)) return values_rv;
        // A newer refusal replaces the earlier reason, as an attribute may have become unavailable
        // between the two calls.
        if (values_rv != CKR_OK) reason = values_rv;
        // The values that fitted move into the joined block too.
        std::memcpy(joined.data(), values->storage.data(), first);
        for (size_t i = 0; i < count; ++i) {
            // The offsets are the same in both blocks, so only the base address changes. Without
            // this the pointers would still lead into the old storage, which is replaced below.
            if (values->present[i]) attributes[i].pValue = joined.data() + i * first_value_room;
        }
        for (size_t j = 0; j < reread.size(); ++j) {
            // Its present flag stays false, so the last loop turns it into an error result.
            if (unavailable(reread[j])) continue;
            CK_ATTRIBUTE& attribute = attributes[reread_index[j]];
            attribute.pValue = reread[j].pValue;
            attribute.ulValueLen = std::min(reread[j].ulValueLen, rooms[j]);
            values->present[reread_index[j]] = true;
        }
        // The attribute pointers were set into joined's memory, so this relies on the move handing
        // that memory over instead of copying it.
        values->storage = std::move(joined);
    }
    for (size_t i = 0; i < count; ++i) {
        // One attribute without a value is enough to make the result an error, though the values
        // that were read stay in place. CKR_GENERAL_ERROR covers a module that marks an attribute
        // unavailable while answering CKR_OK.
        if (!values->present[i]) return reason != CKR_OK ? reason : CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// The first call, with a null buffer, only asks for the length; the second does the wrapping. The
// mechanism is read for the log before the module sees it, so it must not be null; the same goes
// for unwrap_key and derive_key.
CK_RV wrap_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping_key,
               CK_OBJECT_HANDLE key, SecretBuffer* wrapped) {
    const char* caller = "p11_lib_wrap_key";
    wrapped->reset();
    log_caller_printf(caller, "hSession: %x, mechanism: %x, hWrappingKey: %x, hKey: %x", session, mechanism->mechanism,
                      wrapping_key, key);
    GuardedSequence sequence;
    CK_ULONG length = 0;
    CK_RV rv = P11_CALL(sequence, module.functions->C_WrapKey(session, mechanism, wrapping_key, key, nullptr, &length));
    log_caller_printf(caller, "C_WrapKey: rv: %x", rv);
    if (rv != CKR_OK) return rv;
    if (length > max_value_length) return CKR_HOST_MEMORY;
    *wrapped = SecretBuffer(length);
    if (!*wrapped) return CKR_HOST_MEMORY;
    rv = P11_CALL(sequence, module.functions->C_WrapKey(session, mechanism, wrapping_key, key,
                                                        length > 0 ? wrapped->data() : nullptr, &length));
    log_caller_printf(caller, "C_WrapKey: rv: %x", rv);
    if (rv != CKR_OK) {
        wrapped->reset();
        return rv;
    }
    wrapped->set_size(length);
    log_caller_printf(caller, "wrapped len: %x", wrapped->size());
    return CKR_OK;
}

// The wrapped bytes are only read. The template describes the key object that the module creates
// from them, and no key bytes come back, just the handle.
CK_RV unwrap_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                 CK_OBJECT_HANDLE unwrapping_key, std::string_view wrapped, CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE* key) {
    const char* caller = "p11_lib_unwrap_key";
    log_caller_printf(caller, "hSession: %x, mechanism: %x, hUnwrappingKey: %x, wrapped len: %x, ulCount=%x", session,
                      mechanism->mechanism, unwrapping_key, wrapped.size(), count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_UnwrapKey(session, mechanism, unwrapping_key, data_bytes(wrapped),
                                                                wrapped.size(), attributes, count, key));
    log_caller_printf(caller, "C_UnwrapKey: rv: %x", rv);
    return rv;
}

CK_RV derive_key(const Module& module, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base_key,
                 CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key) {
    const char* caller = "p11_lib_derive_key";
    log_caller_printf(caller, "hSession: %x, mechanism: %x, hBaseKey: %x, ulCount=%x", session, mechanism->mechanism,
                      base_key, count);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_DeriveKey(session, mechanism, base_key, attributes, count, key));
    log_caller_printf(caller, "C_DeriveKey: rv: %x", rv);
    return rv;
}

// The length comes from the caller, so no size query is needed and one call fills the buffer. A
// request above 268,435,456 bytes is refused before anything is allocated, and on failure the
// buffer is emptied so that nobody takes its contents for random bytes.
CK_RV generate_random(const Module& module, CK_SESSION_HANDLE session, CK_ULONG length, SecretBuffer* bytes) {
    const char* caller = "p11_lib_generate_random";
    bytes->reset();
    log_caller_printf(caller, "hSession: %x, length: %d", session, length);
    if (length > max_value_length) return CKR_HOST_MEMORY;
    *bytes = SecretBuffer(length);
    if (!*bytes) return CKR_HOST_MEMORY;
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GenerateRandom(session, bytes->data(), length));
    log_caller_printf(caller, "C_GenerateRandom: rv: %x", rv);
    if (rv != CKR_OK) bytes->reset();
    return rv;
}

// The seed is added to the token's generator and does not replace its state. Tokens may refuse it,
// and that code is returned like any other.
CK_RV seed_random(const Module& module, CK_SESSION_HANDLE session, std::string_view seed) {
    const char* caller = "p11_lib_seed_random";
    log_caller_printf(caller, "hSession: %x, length: %d", session, seed.size());
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_SeedRandom(session, data_bytes(seed), seed.size()));
    log_caller_printf(caller, "C_SeedRandom: rv: %x", rv);
    return rv;
}

// Without CKF_DONT_BLOCK in the flags the call waits until a slot changes.
CK_RV wait_for_slot_event(const Module& module, CK_FLAGS flags, CK_SLOT_ID* slot) {
    const char* caller = "p11_lib_wait_for_slot_event";
    log_caller_printf(caller, "flags: %x", flags);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_WaitForSlotEvent(flags, slot, nullptr));
    // *slot is read for the log whatever the result, so the caller must have given it a value
    // beforehand; after a failure the logged number may be just that value.
    log_caller_printf(caller, "C_WaitForSlotEvent: rv: %x, slotId: %d", rv, *slot);
    return rv;
}

CK_RV get_info(const Module& module, CK_INFO* info) {
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_GetInfo(info));
    log_caller_printf("p11_lib_get_info", "C_GetInfo: rv: %x", rv);
    return rv;
}

}  // namespace kvx::p11wrap
