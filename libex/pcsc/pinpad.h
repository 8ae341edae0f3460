// PIN-pad control through the external plug-in: the request record, the calls and the
// mapping of the plug-in's PC/SC status to what a script branches on.
#pragma once
#include <kvx/plugin.h>
#include <winscard.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvx::pcsc {

// The request table's fields, each already reduced to its width; absent ones take their
// defaults.
struct PinPadFields {
    std::optional<uint32_t> flags;
    std::optional<uint8_t> min_length, max_length, stored_length, encoding, offset_pin1, offset_pin2;
    std::string_view apdu;
};

// The record, or nothing when the apdu does not fit it.
std::optional<PinPadRequest> make_pinpad_request(const PinPadFields& fields);

// 0 for success, 1 for a wrong PIN, 2 for a blocked PIN, -1 for anything else.
int map_pinpad_status(int32_t status);

// The plug-in's status, or missing_status when the plug-in or the entry point is missing.
int32_t call_pin_pad(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text, int32_t value,
                     int32_t missing_status);
int32_t call_pin_pad_ex(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text,
                        PinPadRequest* request);

}  // namespace kvx::pcsc
