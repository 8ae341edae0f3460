#include "libex/w32/reader_notify.h"

#include <kvx/plugin.h>

#include <cstdint>
#include <string>

#include "log/log_printf.h"
#include "platform/own_path.h"
#include "services/symbol_binder.h"

namespace kvx::w32 {

namespace {

struct NotifyPlugin {
    LibHandle module = nullptr;
    notify_reader_attach_fn attach = nullptr;
    notify_reader_detach_fn detach = nullptr;
    notify_reader_monitor_fn monitor = nullptr;
};

NotifyPlugin loaded;

template <typename F> uintptr_t address_of(F function) { return reinterpret_cast<uintptr_t>(function); }

void load_notify_plugin() {
    const char* caller = "p11:notify_reader_attach";
    const std::string folder = own_folder();
    const std::string path = folder + notify_plugin_file_name;
    log_caller_printf(caller, "module path: %s", path.c_str());
    // Only from kvx's own folder, never by bare name through the loader's search path.
    std::string reason;
    loaded.module = folder.empty() ? nullptr : dynlib_load(path.c_str(), &reason);
    log_caller_printf(caller, "plugin loaded @: %x", address_of(loaded.module));
    if (loaded.module == nullptr) {
        if (!reason.empty()) log_caller_printf(caller, "cannot load %s: %s", path.c_str(), reason.c_str());
        return;
    }

    Symbol table[] = {symbol(&loaded.attach, "notify_reader_attach"), symbol(&loaded.detach, "notify_reader_detach"),
                      symbol(&loaded.monitor, "notify_reader_monitor")};
    const size_t missing = bind_symbols(symbols_of(loaded.module), table);
    log_caller_printf(caller, "p_notify_reader_attach@%x, p_notify_reader_detach@%x, p_notify_reader_monitor@%x",
                      address_of(loaded.attach), address_of(loaded.detach), address_of(loaded.monitor));
    if (missing != 0) {
        log_caller_printf(caller, "invalid interface!");
        dynlib_free(loaded.module);
        loaded = NotifyPlugin{};
    }
}

// Detach and monitor use the plug-in only when attach has loaded it.
template <typename Call> bool call_if_loaded(const char* caller, const char* calling, const Call& call) {
    log_caller_printf(caller, "entry...");
    const bool called = loaded.module != nullptr;
    if (called) {
        log_caller_printf(caller, calling);
        call();
    }
    log_caller_printf(caller, "exit: bRes=%d", static_cast<int>(called));
    return called;
}

}  // namespace

bool notify_reader_attach() {
    const char* caller = "p11:notify_reader_attach";
    log_caller_printf(caller, "entry, %x", address_of(loaded.module));
    if (loaded.module == nullptr) load_notify_plugin();
    bool called = false;
    if (loaded.module != nullptr) {
        log_caller_printf(caller, "calling plugin's p_notify_reader_attach...");
        loaded.attach();
        called = true;
    }
    log_caller_printf(caller, "exit: bRes=%d", static_cast<int>(called));
    return called;
}

bool notify_reader_detach() {
    return call_if_loaded("p11:notify_reader_detach", "calling plugin's p_notify_reader_detach...",
                          [] { loaded.detach(); });
}

bool notify_reader_monitor(const char* text) {
    return call_if_loaded("p11:notify_reader_monitor", "calling plugin's p_notify_reader_monitor...",
                          [text] { loaded.monitor(text); });
}

}  // namespace kvx::w32
