// Names of PC/SC result codes, for scripts and messages: "SCARD_E_NO_SMARTCARD (0x8010000C)".
#pragma once
#include <cstdint>
#include <string>

namespace kvx::pcsc {

struct ResultName {
    const char* name;
    uint32_t code;
};

// pcsc-lite's codes, plus ERROR_IO_DEVICE, which reader drivers report for a card that went
// away; in code order.
const ResultName* result_names_begin();
const ResultName* result_names_end();

// The name and value, or "unknown PC/SC code 0x%08X".
std::string result_text(uint32_t code);

}  // namespace kvx::pcsc
