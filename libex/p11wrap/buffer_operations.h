// The operations that run a mechanism over data: sign, verify, encrypt, decrypt and digest.
// Each is one row of a table (its module functions and its log texts); the single-part call
// and the multi-part calls (init, update, final) are written once for every row.
#pragma once
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string_view>

#include "crypto/secret.h"
#include "libex/p11wrap/mechanism.h"
#include "libex/p11wrap/module.h"

namespace kvx::p11wrap {

struct Operation {
    // Tells kept outputs apart.
    int id;
    // The init call takes a key (every operation but digest).
    bool keyed;
    // Outputs are logged with their bytes (signatures, ciphertext), else by their length.
    bool output_bytes_logged;
    // The output kvx offers first where it sizes the buffer itself.
    CK_ULONG output_guess;
    // Caller names of the log records.
    const char* buffer_caller;
    const char* init_caller;
    const char* update_caller;
    const char* final_caller;
    // Log texts: the module calls' results, the input of the single-part call (nullptr: not
    // logged), the output (bytes, or length).
    const char* init_line;
    const char* call_line;
    const char* update_line;
    const char* final_line;
    const char* input_line;
    const char* output_line;
    const char* length_line;
    CK_RV (*init)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
    // Single-part and final calls with an output; nullptr for verify.
    CK_RV (*call)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
    CK_RV (*final)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*);
    // Update without output (sign, verify, digest), or with one (encrypt, decrypt).
    CK_RV (*update)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG);
    CK_RV (*update_output)(const CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
};

extern const Operation sign_operation;
extern const Operation verify_operation;
extern const Operation encrypt_operation;
extern const Operation decrypt_operation;
extern const Operation digest_operation;

// The single-part call with the script's size protocol: allocated 0 asks for the length
// (*length), otherwise at most allocated output bytes are in *output. Either way the module
// runs the operation once per pair of calls: a size query finishes it into a buffer of the
// size the module asks for and keeps the output for the call that asks for it.
CK_RV buffer_with_size(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE key, Mechanism& mechanism, std::string_view data, CK_ULONG allocated,
                       CK_ULONG* length, SecretBuffer* output);
// The single-part call with the output sized by kvx.
CK_RV buffer_sized(const Module& module, const Operation& operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                   Mechanism& mechanism, std::string_view data, SecretBuffer* output);
CK_RV verify_buffer(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Mechanism& mechanism,
                    std::string_view data, std::string_view signature);

CK_RV operation_init(const Module& module, const Operation& operation, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                     Mechanism& mechanism);
// *output stays empty for the operations whose update gives none.
CK_RV operation_update(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                       std::string_view data, SecretBuffer* output);
CK_RV operation_final(const Module& module, const Operation& operation, CK_SESSION_HANDLE session,
                      SecretBuffer* output);
CK_RV verify_final(const Module& module, CK_SESSION_HANDLE session, std::string_view signature);

// Wipes the outputs kept for the session (every session: all_sessions).
void drop_kept(const Module& module, CK_SESSION_HANDLE session);
// Wipes the session's kept outputs and those of any session made with the object, which is
// about to change or go: its outputs must come from the module again.
void drop_kept_for_object(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
void drop_all_kept(const Module& module);

}  // namespace kvx::p11wrap
