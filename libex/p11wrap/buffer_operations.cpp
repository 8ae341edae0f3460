#include "libex/p11wrap/buffer_operations.h"

#include <algorithm>
#include <cstring>

#include "libex/p11wrap/guarded_call.h"
#include "log/log_printf.h"

namespace kvx::p11wrap {

// clang-format off
const Operation sign_operation = {
    1, true, true, 512,
    "p11_lib_sign_buffer", "p11_lib_sign_init", "p11_lib_sign_update", "p11_lib_sign_final",
    "C_SignInit: rv: %x", "C_Sign: rv: %x", "C_SignUpdate: rv: %x", "C_SignFinal: rv: %x",
    "to sign: %x, %b", "signature: %x, %b", "signature len: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return f->C_SignInit(s, m, k); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_Sign(s, in, n, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* out, CK_ULONG* len) { return f->C_SignFinal(s, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n) { return f->C_SignUpdate(s, in, n); },
    nullptr,
};
const Operation verify_operation = {
    2, true, false, 0,
    "p11_lib_verify_buffer", "p11_lib_verify_init", "p11_lib_verify_update", "p11_lib_verify_final",
    "C_VerifyInit: rv: %x", "C_Verify: rv: %x", "C_VerifyUpdate: rv: %x", "C_VerifyFinal: rv: %x",
    nullptr, nullptr, nullptr,
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return f->C_VerifyInit(s, m, k); },
    nullptr,
    nullptr,
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n) { return f->C_VerifyUpdate(s, in, n); },
    nullptr,
};
const Operation encrypt_operation = {
    3, true, true, 64,
    "p11_lib_encrypt_buffer", "p11_lib_encrypt_init", "p11_lib_encrypt_update", "p11_lib_encrypt_final",
    "C_EncryptInit: rv: %x", "C_Encrypt: rv: %x", "C_EncryptUpdate: rv: %x", "C_EncryptFinal: rv: %x",
    nullptr, "encrypted: %x, %b", "encrypted len: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return f->C_EncryptInit(s, m, k); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_Encrypt(s, in, n, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* out, CK_ULONG* len) { return f->C_EncryptFinal(s, out, len); },
    nullptr,
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_EncryptUpdate(s, in, n, out, len); },
};
// Plaintext never reaches the log, only its length.
const Operation decrypt_operation = {
    4, true, false, 64,
    "p11_lib_decrypt_buffer", "p11_lib_decrypt_init", "p11_lib_decrypt_update", "p11_lib_decrypt_final",
    "C_DecryptInit: rv: %x", "C_Decrypt: rv: %x", "C_DecryptUpdate: rv: %x", "C_DecryptFinal: rv: %x",
    nullptr, nullptr, "decrypted len: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return f->C_DecryptInit(s, m, k); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_Decrypt(s, in, n, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* out, CK_ULONG* len) { return f->C_DecryptFinal(s, out, len); },
    nullptr,
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_DecryptUpdate(s, in, n, out, len); },
};
const Operation digest_operation = {
    5, false, false, 64,
    "p11_lib_digest_buffer", "p11_lib_digest_init", "p11_lib_digest_update", "p11_lib_digest_final",
    "C_DigestInit: rv: %x", "C_Digest: rv: %x", "C_DigestUpdate: rv: %x", "C_DigestFinal: rv: %x",
    nullptr, nullptr, "digest len: %x",
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE) { return f->C_DigestInit(s, m); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) { return f->C_Digest(s, in, n, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* out, CK_ULONG* len) { return f->C_DigestFinal(s, out, len); },
    [](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_BYTE* in, CK_ULONG n) { return f->C_DigestUpdate(s, in, n); },
    nullptr,
};
// clang-format on

namespace {

CK_BYTE* data_bytes(std::string_view data) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())); }

bool same_bytes(const SecretBuffer& kept, std::string_view data) {
    return kept.size() == data.size() && (data.empty() || std::memcmp(kept.data(), data.data(), data.size()) == 0);
}

void log_output(const char* caller, const Operation& operation, const SecretBuffer& output) {
    if (operation.output_bytes_logged) {
        log_caller_printf(caller, operation.output_line, output.size(), output.data(), output.size());
    } else {
        log_caller_printf(caller, operation.length_line, output.size());
    }
}

// Runs a call that writes its output through (buffer, &length) into a buffer kvx sizes: first
// `guess` bytes (none: the size is asked for at once), and when the module answers
// CKR_BUFFER_TOO_SMALL (the operation is then still active) the size it asks for.
template <typename Call>
CK_RV sized_call(GuardedSequence& sequence, const char* caller, const char* line, CK_ULONG guess, Call&& call,
                 SecretBuffer* output) {
    CK_RV rv = CKR_OK;
    CK_ULONG length = 0;
    if (guess > 0) {
        *output = SecretBuffer(guess);
        if (!*output) return CKR_HOST_MEMORY;
        length = guess;
        rv = P11_CALL(sequence, call(output->data(), &length));
        log_caller_printf(caller, line, rv);
        if (rv != CKR_BUFFER_TOO_SMALL) {
            if (rv != CKR_OK) output->reset();
            // A module that claims more than the buffer holds is not believed.
            if (rv == CKR_OK) output->set_size(length);
            return rv;
        }
        // Not every module puts the size into a refused call's length: it is asked for.
        length = 0;
    }
    rv = P11_CALL(sequence, call(nullptr, &length));
    log_caller_printf(caller, line, rv);
    if (rv != CKR_OK) return rv;
    if (length > max_value_length) return CKR_HOST_MEMORY;
    *output = SecretBuffer(length);
    if (!*output) return CKR_HOST_MEMORY;
    rv = P11_CALL(sequence, call(length > 0 ? output->data() : nullptr, &length));
    log_caller_printf(caller, line, rv);
    if (rv != CKR_OK) {
        output->reset();
        return rv;
    }
    output->set_size(length);
    return CKR_OK;
}

KeptOutput* find_kept(const Module& module, const Operation& operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                      const Mechanism& mechanism, std::string_view data) {
    for (KeptOutput& kept : module.kept) {
        if (kept.session != session) continue;
        if (kept.operation == operation.id && kept.key == key && same_bytes(kept.data, data) &&
            kept.mechanism == mechanism.identity()) {
            return &kept;
        }
        return nullptr;  // one per session
    }
    return nullptr;
}

// Finishes the active operation of a size query into a buffer of the size the module asked
// for (size, when the module said) and keeps its output.
CK_RV finish_and_keep(const Module& module, const Operation& operation, GuardedSequence& sequence,
                      CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Mechanism& mechanism,
                      std::string_view data, CK_ULONG size) {
    KeptOutput kept;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = sized_call(
        sequence, operation.buffer_caller, operation.call_line, size <= max_value_length ? size : 0,
        [&](CK_BYTE* out, CK_ULONG* length) {
            return operation.call(functions, session, data_bytes(data), data.size(), out, length);
        },
        &kept.output);
    if (rv != CKR_OK) return rv;
    kept.data = SecretBuffer(data.size());
    if (!kept.data) return CKR_OK;  // the output is lost, not the pair
    if (!data.empty()) std::memcpy(kept.data.data(), data.data(), data.size());
    kept.operation = operation.id;
    kept.session = session;
    kept.key = key;
    kept.mechanism = mechanism.identity();
    try {
        module.kept.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
    }
    return CKR_OK;
}

}  // namespace

void drop_kept(const Module& module, CK_SESSION_HANDLE session) {
    if (module.kept.empty()) return;
    module.kept.erase(std::remove_if(module.kept.begin(), module.kept.end(),
                                     [&](const KeptOutput& kept) { return kept.session == session; }),
                      module.kept.end());
}

void drop_kept_for_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (module.kept.empty()) return;
    module.kept.erase(
        std::remove_if(module.kept.begin(), module.kept.end(),
                       [&](const KeptOutput& kept) { return kept.session == session || kept.key == object; }),
        module.kept.end());
}

void drop_all_kept(const Module& module) { module.kept.clear(); }

CK_RV buffer_with_size(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE key, Mechanism& mechanism, std::string_view data, CK_ULONG allocated,
                       CK_ULONG* length, SecretBuffer* output) {
    output->reset();
    *length = 0;
    const char* caller = operation.buffer_caller;
    log_caller_printf(caller, "hSession: %x, mechanism: %x, hKey: %x, allocatedSize: %d", session, mechanism.type(),
                      key, allocated);
    if (operation.input_line != nullptr) {
        log_caller_printf(caller, operation.input_line, data.size(), data.data(), data.size());
    }

    if (!module.kept.empty()) {
        if (KeptOutput* kept = find_kept(module, operation, session, key, mechanism, data)) {
            log_caller_printf(caller, "output of the size query: %x", kept->output.size());
            if (allocated == 0) {
                *length = kept->output.size();
                log_caller_printf(caller, operation.length_line, *length);
                return CKR_OK;
            }
            // Kept for a call with room for it.
            if (allocated < kept->output.size()) return CKR_BUFFER_TOO_SMALL;
            *output = std::move(kept->output);
            drop_kept(module, session);
            *length = output->size();
            log_output(caller, operation, *output);
            return CKR_OK;
        }
        drop_kept(module, session);
    }

    // The buffer before the init: a refusal after it would leave the operation active.
    if (allocated > 0) {
        if (allocated > max_value_length) return CKR_HOST_MEMORY;
        *output = SecretBuffer(allocated);
        if (!*output) return CKR_HOST_MEMORY;
    }
    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = P11_CALL(sequence, operation.init(functions, session, mechanism.get(), key));
    log_caller_printf(caller, operation.init_line, rv);
    if (rv != CKR_OK) {
        output->reset();
        return rv;
    }

    if (allocated == 0) {
        CK_ULONG asked = 0;
        rv = P11_CALL(sequence, operation.call(functions, session, data_bytes(data), data.size(), nullptr, &asked));
        log_caller_printf(caller, operation.call_line, rv);
        if (rv != CKR_OK) return rv;
        rv = finish_and_keep(module, operation, sequence, session, key, mechanism, data, asked);
        // A module that ends the operation at a size query leaves nothing to finish.
        if (rv != CKR_OK && rv != CKR_OPERATION_NOT_INITIALIZED) return rv;
        *length = asked;
        log_caller_printf(caller, operation.length_line, asked);
        return CKR_OK;
    }

    CK_ULONG out_length = allocated;
    rv = P11_CALL(sequence,
                  operation.call(functions, session, data_bytes(data), data.size(), output->data(), &out_length));
    log_caller_printf(caller, operation.call_line, rv);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // The operation is still active: it is finished and its output kept for a call with
        // room for it, so that no later init meets it.
        output->reset();
        const CK_ULONG asked = out_length > allocated ? out_length : 0;
        const CK_RV finished = finish_and_keep(module, operation, sequence, session, key, mechanism, data, asked);
        return sequence.faulted() ? finished : rv;
    }
    if (rv != CKR_OK) {
        output->reset();
        return rv;
    }
    output->set_size(std::min(out_length, allocated));
    *length = output->size();
    log_output(caller, operation, *output);
    return CKR_OK;
}

CK_RV buffer_sized(const Module& module, const Operation& operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                   Mechanism& mechanism, std::string_view data, SecretBuffer* output) {
    output->reset();
    const char* caller = operation.buffer_caller;
    if (operation.keyed) {
        log_caller_printf(caller, "hSession: %x, mechanism: %x, hKey: %x", session, mechanism.type(), key);
    } else {
        log_caller_printf(caller, "hSession: %x, mechanism: %x", session, mechanism.type());
    }
    drop_kept(module, session);
    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = P11_CALL(sequence, operation.init(functions, session, mechanism.get(), key));
    log_caller_printf(caller, operation.init_line, rv);
    if (rv != CKR_OK) return rv;
    rv = sized_call(
        sequence, caller, operation.call_line, operation.output_guess,
        [&](CK_BYTE* out, CK_ULONG* length) {
            return operation.call(functions, session, data_bytes(data), data.size(), out, length);
        },
        output);
    if (rv == CKR_OK) log_output(caller, operation, *output);
    return rv;
}

CK_RV verify_buffer(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Mechanism& mechanism,
                    std::string_view data, std::string_view signature) {
    const Operation& operation = verify_operation;
    const char* caller = operation.buffer_caller;
    log_caller_printf(caller, "hSession: %x, mechanism: %x, hKey: %x", session, mechanism.type(), key);
    log_caller_printf(caller, "data len: %x, signature: %x, %b", data.size(), signature.size(), signature.data(),
                      signature.size());
    drop_kept(module, session);
    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = P11_CALL(sequence, operation.init(functions, session, mechanism.get(), key));
    log_caller_printf(caller, operation.init_line, rv);
    if (rv != CKR_OK) return rv;
    rv = P11_CALL(sequence,
                  functions->C_Verify(session, data_bytes(data), data.size(), data_bytes(signature), signature.size()));
    log_caller_printf(caller, operation.call_line, rv);
    return rv;
}

CK_RV operation_init(const Module& module, const Operation& operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                     Mechanism& mechanism) {
    const char* caller = operation.init_caller;
    if (operation.keyed) {
        log_caller_printf(caller, "hSession: %x, mechanism: %x, hKey: %x", session, mechanism.type(), key);
    } else {
        log_caller_printf(caller, "hSession: %x, mechanism: %x", session, mechanism.type());
    }
    drop_kept(module, session);
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, operation.init(module.functions, session, mechanism.get(), key));
    log_caller_printf(caller, operation.init_line, rv);
    return rv;
}

CK_RV operation_update(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                       std::string_view data, SecretBuffer* output) {
    output->reset();
    const char* caller = operation.update_caller;
    log_caller_printf(caller, "hSession: %x, data len: %x", session, data.size());
    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    if (operation.update != nullptr) {
        CK_RV rv = P11_CALL(sequence, operation.update(functions, session, data_bytes(data), data.size()));
        log_caller_printf(caller, operation.update_line, rv);
        return rv;
    }
    // A block cipher gives at most the data and what it held back from the last update.
    const CK_ULONG guess = std::min<CK_ULONG>(data.size() + operation.output_guess, max_value_length);
    CK_RV rv = sized_call(
        sequence, caller, operation.update_line, guess,
        [&](CK_BYTE* out, CK_ULONG* length) {
            return operation.update_output(functions, session, data_bytes(data), data.size(), out, length);
        },
        output);
    if (rv == CKR_OK) log_output(caller, operation, *output);
    return rv;
}

CK_RV operation_final(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                      SecretBuffer* output) {
    output->reset();
    const char* caller = operation.final_caller;
    log_caller_printf(caller, "hSession: %x", session);
    GuardedSequence sequence;
    const CK_FUNCTION_LIST* functions = module.functions;
    CK_RV rv = sized_call(
        sequence, caller, operation.final_line, operation.output_guess,
        [&](CK_BYTE* out, CK_ULONG* length) { return operation.final(functions, session, out, length); }, output);
    if (rv == CKR_OK) log_output(caller, operation, *output);
    return rv;
}

CK_RV verify_final(const Module& module, CK_SESSION_HANDLE session, std::string_view signature) {
    const char* caller = verify_operation.final_caller;
    log_caller_printf(caller, "hSession: %x, signature: %x, %b", session, signature.size(), signature.data(),
                      signature.size());
    GuardedSequence sequence;
    CK_RV rv = P11_CALL(sequence, module.functions->C_VerifyFinal(session, data_bytes(signature), signature.size()));
    log_caller_printf(caller, verify_operation.final_line, rv);
    return rv;
}

}  // namespace kvx::p11wrap
