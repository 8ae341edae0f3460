#include "libex/w32/dialogs.h"

#include <cstring>
#include <new>

#include "services/plugin_loader.h"

namespace kvx::w32 {

namespace {

constexpr int32_t buffer_size = KVX_PIN_BUFFER_SIZE;

// The buffers a dialog writes into. Their texts are copied out and the buffers wiped before
// the plug-in is finalised, so no PIN outlives the call in them.
struct PinBuffers {
    SecretBuffer first{buffer_size};
    SecretBuffer second{buffer_size};

    char* text(SecretBuffer& buffer) { return reinterpret_cast<char*>(buffer.data()); }
};

SecretBuffer copy_text(const SecretBuffer& buffer) {
    const size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    SecretBuffer text(length);
    if (!text) throw std::bad_alloc();
    std::memcpy(text.data(), buffer.data(), length);
    return text;
}

DialogResult run_dialog(int32_t kind, bool two_buffers, int32_t* value) {
    DialogResult result;
    PinBuffers buffers;
    if (!buffers.first || !buffers.second) throw std::bad_alloc();
    Plugin plugin = load_plugin();
    if (!plugin) return result;

    const int32_t answer =
        plugin->request(kind, buffers.text(buffers.first), buffer_size,
                        two_buffers ? buffers.text(buffers.second) : nullptr, two_buffers ? buffer_size : 0, value);
    result.status = 0;
    if (answer == KVX_REQUEST_COMPLETED) {
        result.status = 1;
        result.first = copy_text(buffers.first);
        if (two_buffers) result.second = copy_text(buffers.second);
    }
    wipe(buffers.first.data(), buffer_size);
    wipe(buffers.second.data(), buffer_size);
    plugin.reset();
    return result;
}

}  // namespace

DialogResult request_pin(int32_t kind, int32_t value) {
    DialogResult result = run_dialog(kind, false, value == -1 ? nullptr : &value);
    result.value_set = result.status == 1 && value != -1 && value != 0;
    return result;
}

DialogResult request_two_pins(int32_t kind) { return run_dialog(kind, true, nullptr); }

int32_t show_message(int32_t code) {
    Plugin plugin = load_plugin();
    return plugin ? plugin->message(code) : 0;
}

bool plugin_valid() { return load_plugin() != nullptr; }

}  // namespace kvx::w32
