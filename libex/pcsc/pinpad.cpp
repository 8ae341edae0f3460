#include "libex/pcsc/pinpad.h"

#include <cstring>

#include "services/plugin_loader.h"

namespace kvx::pcsc {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PinPadRequest is little-endian, as this machine");

std::optional<PinPadRequest> make_pinpad_request(const PinPadFields& fields) {
    if (fields.apdu.size() > KVX_PINPAD_APDU_SIZE) return std::nullopt;
    PinPadRequest request{};
    request.flags = fields.flags.value_or(1u | 2u);  // SC_PIN_CMD_USE_PINPAD | SC_PIN_CMD_NEED_PADDING
    request.min_length = fields.min_length.value_or(4);
    request.max_length = fields.max_length.value_or(8);
    request.stored_length = fields.stored_length.value_or(request.max_length);
    request.encoding = fields.encoding.value_or(0);  // SC_PIN_ENCODING_ASCII
    request.offset_pin1 = fields.offset_pin1.value_or(5);
    request.offset_pin2 = fields.offset_pin2.value_or(static_cast<uint8_t>(request.stored_length + 5));
    std::memcpy(request.apdu, fields.apdu.data(), fields.apdu.size());
    request.apdu_length = static_cast<uint16_t>(fields.apdu.size());
    return request;
}

int map_pinpad_status(int32_t status) {
    switch (static_cast<uint32_t>(status)) {
    case 0:
        return 0;
    case static_cast<uint32_t>(SCARD_W_WRONG_CHV):
        return 1;
    case static_cast<uint32_t>(SCARD_W_CHV_BLOCKED):
        return 2;
    default:
        return -1;
    }
}

int32_t call_pin_pad(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text, int32_t value,
                     int32_t missing_status) {
    Plugin plugin = load_plugin();
    if (!plugin || plugin->pin_pad == nullptr) return missing_status;
    return plugin->pin_pad(operation, context, card, text, value);
}

int32_t call_pin_pad_ex(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text,
                        PinPadRequest* request) {
    Plugin plugin = load_plugin();
    if (!plugin || plugin->pin_pad_ex == nullptr) return static_cast<int32_t>(SCARD_E_UNEXPECTED);
    return plugin->pin_pad_ex(operation, context, card, text, request);
}

}  // namespace kvx::pcsc
