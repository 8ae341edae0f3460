#include "libex/w32/certificate.h"

// OpenSSL's headers give the types only: libcrypto is loaded at the first test, so that a kvx
// start does not pay for loading it.
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "log/log_printf.h"
#include "platform/dynlib.h"
#include "services/symbol_binder.h"

namespace kvx::w32 {

namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library loaded is libcrypto.so.3");
constexpr const char* libcrypto_name = "libcrypto.so.3";

constexpr const char* smart_card_logon = "1.3.6.1.4.1.311.20.2.2";

struct Libcrypto {
    decltype(&::d2i_X509) d2i_X509 = nullptr;
    decltype(&::X509_free) X509_free = nullptr;
    decltype(&::X509_up_ref) X509_up_ref = nullptr;
    decltype(&::X509_get_ext_d2i) X509_get_ext_d2i = nullptr;
    decltype(&::d2i_PKCS7) d2i_PKCS7 = nullptr;
    decltype(&::PKCS7_free) PKCS7_free = nullptr;
    decltype(&::EXTENDED_KEY_USAGE_free) EXTENDED_KEY_USAGE_free = nullptr;
    decltype(&::OBJ_obj2nid) OBJ_obj2nid = nullptr;
    decltype(&::OBJ_obj2txt) OBJ_obj2txt = nullptr;
    decltype(&::OPENSSL_sk_num) sk_num = nullptr;
    decltype(&::OPENSSL_sk_value) sk_value = nullptr;
};

// The entry points, bound once; null when libcrypto cannot be loaded or lacks one. The library
// stays loaded for the life of the process.
const Libcrypto* libcrypto() {
    static const Libcrypto* bound = [] {
        static Libcrypto api;
        LibHandle library = dynlib_load(libcrypto_name);
        if (library == nullptr) {
            log_printf("is_smartlogon_cert: cannot load %s", libcrypto_name);
            return static_cast<const Libcrypto*>(nullptr);
        }
        Symbol table[] = {
            symbol(&api.d2i_X509, "d2i_X509"),
            symbol(&api.X509_free, "X509_free"),
            symbol(&api.X509_up_ref, "X509_up_ref"),
            symbol(&api.X509_get_ext_d2i, "X509_get_ext_d2i"),
            symbol(&api.d2i_PKCS7, "d2i_PKCS7"),
            symbol(&api.PKCS7_free, "PKCS7_free"),
            symbol(&api.EXTENDED_KEY_USAGE_free, "EXTENDED_KEY_USAGE_free"),
            symbol(&api.OBJ_obj2nid, "OBJ_obj2nid"),
            symbol(&api.OBJ_obj2txt, "OBJ_obj2txt"),
            symbol(&api.sk_num, "OPENSSL_sk_num"),
            symbol(&api.sk_value, "OPENSSL_sk_value"),
        };
        size_t missing = bind_symbols(symbols_of(library), table, [](const char* name, bool found) {
            if (!found) log_printf("is_smartlogon_cert: %s lacks %s", libcrypto_name, name);
        });
        if (missing != 0) {
            dynlib_free(library);
            return static_cast<const Libcrypto*>(nullptr);
        }
        return static_cast<const Libcrypto*>(&api);
    }();
    return bound;
}

struct X509Free {
    const Libcrypto* api;
    void operator()(X509* certificate) const { api->X509_free(certificate); }
};
struct Pkcs7Free {
    const Libcrypto* api;
    void operator()(PKCS7* message) const { api->PKCS7_free(message); }
};
struct UsageFree {
    const Libcrypto* api;
    void operator()(EXTENDED_KEY_USAGE* usage) const { api->EXTENDED_KEY_USAGE_free(usage); }
};

std::unique_ptr<X509, X509Free> decode_certificate(const Libcrypto* api, std::string_view der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const long length = static_cast<long>(der.size());
    const unsigned char* at = bytes;
    std::unique_ptr<X509, X509Free> certificate(api->d2i_X509(nullptr, &at, length), X509Free{api});
    if (certificate) return certificate;

    at = bytes;
    std::unique_ptr<PKCS7, Pkcs7Free> message(api->d2i_PKCS7(nullptr, &at, length), Pkcs7Free{api});
    if (!message || api->OBJ_obj2nid(message->type) != NID_pkcs7_signed || message->d.sign == nullptr)
        return std::unique_ptr<X509, X509Free>(nullptr, X509Free{api});
    const auto* certificates = reinterpret_cast<const OPENSSL_STACK*>(message->d.sign->cert);
    if (certificates == nullptr || api->sk_num(certificates) <= 0)
        return std::unique_ptr<X509, X509Free>(nullptr, X509Free{api});
    X509* first = static_cast<X509*>(api->sk_value(certificates, 0));
    if (api->X509_up_ref(first) != 1) return std::unique_ptr<X509, X509Free>(nullptr, X509Free{api});
    return std::unique_ptr<X509, X509Free>(first, X509Free{api});
}

bool has_smart_card_logon(const Libcrypto* api, X509* certificate) {
    std::unique_ptr<EXTENDED_KEY_USAGE, UsageFree> usage(
        static_cast<EXTENDED_KEY_USAGE*>(api->X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)),
        UsageFree{api});
    if (!usage) return false;
    const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(usage.get());
    for (int i = 0; i < api->sk_num(objects); ++i) {
        char text[128];
        const auto* object = static_cast<const ASN1_OBJECT*>(api->sk_value(objects, i));
        const int length = api->OBJ_obj2txt(text, sizeof text, object, 1);
        if (length > 0 && static_cast<size_t>(length) < sizeof text && std::strcmp(text, smart_card_logon) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool is_smartlogon_cert(std::string_view der) {
    const Libcrypto* api = libcrypto();
    bool result = false;
    if (api != nullptr) {
        std::unique_ptr<X509, X509Free> certificate = decode_certificate(api, der);
        result = certificate && has_smart_card_logon(api, certificate.get());
    }
    log_printf("is_smartlogon_cert: was Smart Logon: %d", static_cast<int>(result));
    return result;
}

}  // namespace kvx::w32
