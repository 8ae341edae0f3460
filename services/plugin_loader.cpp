#include "services/plugin_loader.h"

#include <cstdint>
#include <new>
#include <string>

#include "log/log_printf.h"
#include "platform/own_path.h"
#include "services/symbol_binder.h"

namespace kvx {

namespace {

constexpr const char* caller = "load_plugin";
// The longest plug-in path kvx builds; a longer one is refused, never cut.
constexpr size_t longest_path = 511;

template <typename F> uintptr_t address_of(F function) { return reinterpret_cast<uintptr_t>(function); }

}  // namespace

Plugin load_plugin() {
    log_printf("load_plugin()");
    const std::string folder = own_folder();
    const std::string path = folder + plugin_file_name;
    log_caller_printf(caller, "module path: %s", path.c_str());
    // Without its own folder kvx loads none: a bare name would be looked for in the loader's
    // search path, and this plug-in is handed the PINs.
    std::string reason;
    LibHandle module = !folder.empty() && path.size() <= longest_path ? dynlib_load(path.c_str(), &reason) : nullptr;
    log_caller_printf(caller, "plugin loaded @: %x", address_of(module));
    if (module == nullptr) {
        if (!reason.empty()) log_caller_printf(caller, "cannot load %s: %s", path.c_str(), reason.c_str());
        return nullptr;
    }

    PluginRecord found;
    Symbol table[] = {
        optional_symbol(&found.init, "extplg_Init"),    optional_symbol(&found.finalize, "extplg_Finalize"),
        symbol(&found.request, "extplg_Request"),       symbol(&found.message, "extplg_Message"),
        optional_symbol(&found.pin_pad, "pin_pad_ctl"), optional_symbol(&found.pin_pad_ex, "pin_pad_ctl_ex"),
    };
    const size_t missing = bind_symbols(symbols_of(module), table);
    log_caller_printf(caller,
                      "extplg_Init@%x, extplg_Finalize@%x, extplg_Request@%x, extplg_Message@%x, "
                      "extplg_pin_pad_ctl@%x, extplg_pin_pad_ctl_ex@%x",
                      address_of(found.init), address_of(found.finalize), address_of(found.request),
                      address_of(found.message), address_of(found.pin_pad), address_of(found.pin_pad_ex));
    if (missing != 0) {
        log_caller_printf(caller, "extplg_Request or extplg_Message not found!");
        dynlib_free(module);
        return nullptr;
    }

    found.module = module;
    Plugin record(new (std::nothrow) PluginRecord(found));
    if (!record) {
        dynlib_free(module);
        return nullptr;
    }
    if (record->init != nullptr) record->init(0);
    log_caller_printf(caller, "plugin loaded!");
    return record;
}

void free_plugin(PluginRecord* record) {
    if (record == nullptr) return;
    if (record->finalize != nullptr) record->finalize(0);
    dynlib_free(record->module);
    log_caller_printf(caller, "plugin unloaded!");
    delete record;
}

}  // namespace kvx
