#include "libex/w32/certificate.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "log/log_printf.h"

namespace kvx::w32 {

namespace {

constexpr const char* smart_card_logon = "1.3.6.1.4.1.311.20.2.2";

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct Pkcs7Free {
    void operator()(PKCS7* message) const { PKCS7_free(message); }
};
struct UsageFree {
    void operator()(EXTENDED_KEY_USAGE* usage) const { EXTENDED_KEY_USAGE_free(usage); }
};

std::unique_ptr<X509, X509Free> decode_certificate(std::string_view der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const long length = static_cast<long>(der.size());
    const unsigned char* at = bytes;
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &at, length));
    if (certificate) return certificate;

    at = bytes;
    std::unique_ptr<PKCS7, Pkcs7Free> message(d2i_PKCS7(nullptr, &at, length));
    if (!message || !PKCS7_type_is_signed(message.get()) || message->d.sign == nullptr) return nullptr;
    STACK_OF(X509)* certificates = message->d.sign->cert;
    if (certificates == nullptr || sk_X509_num(certificates) == 0) return nullptr;
    X509* first = sk_X509_value(certificates, 0);
    if (X509_up_ref(first) != 1) return nullptr;
    return std::unique_ptr<X509, X509Free>(first);
}

bool has_smart_card_logon(X509* certificate) {
    std::unique_ptr<EXTENDED_KEY_USAGE, UsageFree> usage(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    if (!usage) return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        char text[128];
        const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage.get(), i), 1);
        if (length > 0 && static_cast<size_t>(length) < sizeof text && std::strcmp(text, smart_card_logon) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool is_smartlogon_cert(std::string_view der) {
    std::unique_ptr<X509, X509Free> certificate = decode_certificate(der);
    const bool result = certificate && has_smart_card_logon(certificate.get());
    log_printf("is_smartlogon_cert: was Smart Logon: %d", static_cast<int>(result));
    return result;
}

}  // namespace kvx::w32
