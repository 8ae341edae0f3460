#include "libex/p11wrap/module.h"

#include <cstdio>
#include <vector>

#include "services/load_from_own_folder.h"
#include "libex/p11wrap/guarded_call.h"
#include "log/log_printf.h"
#include "platform/fault_guard.h"
#include "platform/file_version.h"
#include "platform/own_path.h"

namespace kvx::p11wrap {
namespace {

bool is_absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

// False when the file cannot be read at all.
bool log_file_version(const std::string& file) {
    FileVersion version;
    if (!read_file_version(file, &version)) return false;
    char text[32];
    std::snprintf(text, sizeof text, "%04d.%04d.%04d.%04d", version.words[0], version.words[1], version.words[2],
                  version.words[3]);
    log_printf("file: %s, ver: %s", file.c_str(), text);
    return true;
}

// A loaded module holds the fault guard's handlers, so that its calls install nothing; the
// last module unloaded gives the earlier handlers back.
void unload(LibHandle library) {
    dynlib_free(library);
    release_fault_handlers();
}

// The state of a load in progress, undone by fail().
struct Loading {
    std::string path;
    LibHandle library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    bool initialized_before = false;
    bool initialized_here = false;

    std::string fail(const std::string& message) {
        log_caller_printf("p11wrap_load", "error %s", message.c_str());
        if (library != nullptr) {
            log_caller_printf("p11wrap_load", "closing library %x ...", library);
            // Only a module this load initialised is finalised: one whose C_Initialize failed
            // may belong to another user in the process.
            if (functions != nullptr && initialized_here) {
                GuardedSequence sequence;
                P11_CALL(sequence, functions->C_Finalize(nullptr));
            }
            unload(library);
        }
        return message;
    }
};

}  // namespace

std::string load_module(const char* path_text, bool try_own_folder, bool skip_probe, Module* module) {
    *module = Module();
    log_caller_printf("p11wrap_load", "library: %s", path_text);
    Loading loading;
    loading.path = path_text;
    if (loading.path.empty()) return "Invalid DLL path specified";

    bool version_logged = false;
    if (try_own_folder && !is_absolute(loading.path)) {
        log_caller_printf("p11wrap_load", "trying alternative module path");
        std::string alternative;
        loading.library =
            load_library_from_own_folder("p11wrap_load", loading.path.c_str(), false, [&](const char* combined) {
                alternative = combined;
                log_caller_printf("p11wrap_load", "alternative module path: %s", combined);
            });
        if (loading.library != nullptr) {
            version_logged = log_file_version(alternative);
            loading.path = alternative;
        }
    }
    if (loading.library == nullptr) {
        log_caller_printf("p11wrap_load", "using original module path: %s", loading.path.c_str());
        std::string reason;
        loading.library = dynlib_load(loading.path.c_str(), &reason);
        if (loading.library == nullptr) return loading.fail("Error loading library: " + loading.path + ": " + reason);
    }
    acquire_fault_handlers();

    log_caller_printf("p11wrap_load", "library loaded @ %x ...", loading.library);
    auto get_function_list =
        reinterpret_cast<CK_C_GetFunctionList>(dynlib_symbol(loading.library, "C_GetFunctionList"));
    if (get_function_list == nullptr) return loading.fail("not a PKCS#11 library: " + loading.path);
    const std::string file = dynlib_file_of(reinterpret_cast<const void*>(get_function_list));
    if (!file.empty() && !version_logged && !log_file_version(file)) {
        log_caller_printf("p11wrap_load", "library loaded form file: %s", file.c_str());
    }

    log_caller_printf("p11wrap_load", "pGetFunctionList=%x ...", reinterpret_cast<const void*>(get_function_list));
    CK_FUNCTION_LIST* functions = nullptr;
    GuardedSequence sequence;
    // Guarded too: a module that crashes here must not take the host down.
    CK_RV rv = P11_CALL(sequence, get_function_list(&functions));
    log_caller_printf("p11wrap_load", "pGetFunctionList() rv=%x, pFunc=%x", rv, static_cast<const void*>(functions));
    // A null list with CKR_OK would fault at the first call; it is the same failure.
    if (rv != CKR_OK || functions == nullptr) return loading.fail("error calling C_GetFunctionList(): " + loading.path);
    loading.functions = functions;

    if (!skip_probe) {
        CK_INFO info{};
        rv = P11_CALL(sequence, functions->C_GetInfo(&info));
        log_caller_printf("p11wrap_load", "C_GetInfo(): %x", rv);
        loading.initialized_before = rv == CKR_OK;
        if (rv == CKR_OK) {
            CK_ULONG count = 0;
            rv = P11_CALL(sequence, functions->C_GetSlotList(CK_FALSE, nullptr, &count));
            log_caller_printf("p11wrap_load", "C_GetSlotList(): %x", rv);
            loading.initialized_before = rv != CKR_CRYPTOKI_NOT_INITIALIZED;
        }
    }
    if (!loading.initialized_before) {
        GuardedSequence init;
        rv = P11_CALL(init, functions->C_Initialize(nullptr));
        if (rv != CKR_OK) {
            log_caller_printf("p11wrap_load", "C_Initialize(): %x", rv);
            return loading.fail("error calling C_Initialize(): " + loading.path);
        }
        loading.initialized_here = true;
    }

    module->path = loading.path;
    module->library = loading.library;
    module->functions = functions;
    module->finalize = loading.initialized_before ? 0 : 1;
    log_caller_printf("p11wrap_load", "library %s loaded @ %x", module->path.c_str(), module->library);
    return {};
}

void close_module(Module* module, bool finalize, const void* object) {
    log_caller_printf("p11_lib_close", "P11_LIB: %x ...", object);
    if (module->closed()) {
        release_module(module);
        return;
    }
    if (finalize && module->finalize == 1) {
        CK_FUNCTION_LIST* functions = module->functions;
        log_caller_printf("p11_lib_close", "finalizing library @ %x ...", module->library);
        log_caller_printf("p11_lib_close", "closing all session on all slots");
        GuardedSequence sequence;
        CK_ULONG count = 0;
        CK_RV rv = P11_CALL(sequence, functions->C_GetSlotList(CK_FALSE, nullptr, &count));
        log_caller_printf("p11_lib_close", "C_GetSlotList(NULL) : 0x%x", rv);
        std::vector<CK_SLOT_ID> slots;
        if (rv == CKR_OK && count > 0 && count <= max_list_entries) {
            try {
                slots.resize(count);
            } catch (const std::bad_alloc&) {
                count = 0;
            }
            if (count > 0) {
                rv = P11_CALL(sequence, functions->C_GetSlotList(CK_FALSE, slots.data(), &count));
                log_caller_printf("p11_lib_close", "C_GetSlotList() : 0x%x", rv);
                if (rv == CKR_OK) {
                    for (CK_ULONG i = 0; i < count && i < slots.size(); ++i) {
                        rv = P11_CALL(sequence, functions->C_CloseAllSessions(slots[i]));
                        log_caller_printf("p11_lib_close", "C_CloseAllSessions(slotID:%d) : 0x%x", slots[i], rv);
                    }
                }
            }
        }
        P11_CALL(sequence, functions->C_Finalize(nullptr));
    }
    log_caller_printf("p11_lib_close", "closing library @ %x (%s)...", module->library,
                      module->path.empty() ? "<NULL>" : module->path.c_str());
    release_module(module);
}

void release_module(Module* module) {
    if (module->library != nullptr) unload(module->library);
    *module = Module();
}

}  // namespace kvx::p11wrap
