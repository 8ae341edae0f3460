// The external plug-in (derururade.so beside the program): PIN dialogs, messages and PIN-pad
// control. Each script call loads a fresh instance, makes its one call and frees it again.
#pragma once
#include <kvx/plugin.h>

#include <memory>

#include "platform/dynlib.h"

namespace kvx {

inline constexpr const char* plugin_file_name = "derururade.so";

struct PluginRecord {
    LibHandle module = nullptr;
    extplg_Request_fn request = nullptr;
    extplg_Message_fn message = nullptr;
    extplg_Init_fn init = nullptr;
    extplg_Finalize_fn finalize = nullptr;
    pin_pad_ctl_fn pin_pad = nullptr;
    pin_pad_ctl_ex_fn pin_pad_ex = nullptr;
};

// Calls finalize(0) when present, unloads the plug-in and frees the record; null is ignored.
void free_plugin(PluginRecord* record);

struct PluginDeleter {
    void operator()(PluginRecord* record) const { free_plugin(record); }
};
using Plugin = std::unique_ptr<PluginRecord, PluginDeleter>;

// Loads the plug-in with its two required entry points and calls init(0) when present; null
// when it is missing or incomplete (the reasons are in the log).
Plugin load_plugin();

}  // namespace kvx
