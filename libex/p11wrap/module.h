// A PKCS#11 module loaded at run time: loading with the own-folder attempt and the probe
// that tells whether the module is already initialised in this process, and closing.
#pragma once
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "crypto/secret.h"
#include "platform/dynlib.h"

namespace kvx::p11wrap {

// Lengths and counts a module reports beyond these are not allocated: the call answers
// CKR_HOST_MEMORY, as when an allocation fails.
inline constexpr CK_ULONG max_list_entries = CK_ULONG(1) << 20;
inline constexpr CK_ULONG max_value_length = CK_ULONG(1) << 28;

// The output of a single-part operation that a size query ran to its end (into a buffer of the
// size the module asked for), kept for the call that asks for it with the same operation,
// session, key, mechanism and data; wiped when taken or when the session starts another
// operation.
struct KeptOutput {
    int operation = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    std::string mechanism;
    SecretBuffer data;
    SecretBuffer output;
};

struct Module {
    std::string path;
    LibHandle library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    // 1 when this load called C_Initialize, so that only its close finalises the module.
    unsigned finalize = 0;
    // A cache of outputs, not the module's state: kept through a const Module as well.
    mutable std::vector<KeptOutput> kept;

    bool closed() const { return library == nullptr || functions == nullptr; }
};

// Loads the module at path into *module. Returns an empty text on success, else the message of
// the failure, which names the file (and the loader's reason when it cannot be loaded); a
// partly loaded module is then unloaded (and finalised when this load initialised it) and
// *module stays closed.
std::string load_module(const char* path, bool try_own_folder, bool skip_probe, Module* module);

// Closes the module; with finalize, and when this object initialised it, closes the
// sessions of every slot and finalises it first. A closed module is left as it is.
void close_module(Module* module, bool finalize, const void* object);

// Unloads without finalising (the collector's path).
void release_module(Module* module);

}  // namespace kvx::p11wrap
