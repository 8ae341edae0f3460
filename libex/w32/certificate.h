// The smart-card-logon test of a certificate, through OpenSSL's libcrypto, loaded at first use.
#pragma once
#include <string_view>

namespace kvx::w32 {

// True when the certificate (DER, or the first certificate of a DER PKCS#7 SignedData) has an
// extended key usage holding 1.3.6.1.4.1.311.20.2.2; false for anything else, also for bytes
// that are not a certificate.
bool is_smartlogon_cert(std::string_view der);

}  // namespace kvx::w32
