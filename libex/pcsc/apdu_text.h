// How a command APDU appears in the transmit log lines.
#pragma once
#include <string>
#include <string_view>

namespace kvx::pcsc {

// True for the commands whose data field holds a PIN or other reference data: VERIFY,
// CHANGE REFERENCE DATA, DISABLE/ENABLE VERIFICATION REQUIREMENT, RESET RETRY COUNTER
// (INS 0x20, 0x21, 0x24, 0x26, 0x28, 0x2C).
bool carries_reference_data(std::string_view apdu);

// The APDU as %b shows it (each byte "\xhh", without the quotes that %s adds), with every
// byte after the header and the Lc field written as "**".
std::string masked_apdu_text(std::string_view apdu);

}  // namespace kvx::pcsc
