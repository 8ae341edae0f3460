// The user-interaction functions of w32 on the external plug-in: PIN dialogs, PIN change and
// unblock, messages. Each loads the plug-in, makes its one call and frees it again.
#pragma once
#include <cstdint>

#include "crypto/secret.h"

namespace kvx::w32 {

// What a dialog gave: status -1 without plug-in, 0 when the dialog was not completed, 1 with
// the texts of the buffers (each up to its first zero byte, at most the buffer's size).
struct DialogResult {
    int status = -1;
    SecretBuffer first;
    SecretBuffer second;
    bool value_set = false;  // a PIN dialog's value after the call is neither -1 nor 0
};

// Kinds 0 and 10: one buffer; a pointer to value unless it is -1.
DialogResult request_pin(int32_t kind, int32_t value);
// Kinds 3, 4 and 5: two buffers, no value.
DialogResult request_two_pins(int32_t kind);

// extplg_Message's result; 0 without plug-in.
int32_t show_message(int32_t code);

// The plug-in loads with its two required entry points.
bool plugin_valid();

}  // namespace kvx::w32
