// A PKCS#11 module written in C++ that lets exceptions out of its C interface, as a careless
// module does: C_GetSlotList(TRUE, ...) throws std::runtime_error, C_GetSlotInfo throws an
// int, and C_GetTokenInfo dereferences a null pointer, so a test can see that a fault after an
// exception is still caught; with THROWING_P11_HANG=1 it never returns instead, as a token
// waiting for its button. Everything else needed for a load answers normally: slot 1,
// C_Initialize, C_Finalize, C_GetInfo.
#include <p11-kit/pkcs11.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool initialized = false;

CK_RV t_Initialize(void*) {
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialized = true;
    return CKR_OK;
}

CK_RV t_Finalize(void*) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = false;
    return CKR_OK;
}

CK_RV t_GetInfo(CK_INFO* info) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::memset(info, ' ', sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    info->flags = 0;
    return CKR_OK;
}

CK_RV t_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (token_present) throw std::runtime_error("no token today");
    if (list != nullptr) {
        if (*count < 1) {
            *count = 1;
            return CKR_BUFFER_TOO_SMALL;
        }
        list[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV t_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO*) { throw 42; }

CK_RV t_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO*) {
    if (std::getenv("THROWING_P11_HANG") != nullptr) {
        for (;;) pause();  // a signal's handler returns here, and the wait goes on
    }
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return CKR_OK;
}

CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST list{};
    list.version.major = 2;
    list.version.minor = 40;
    list.C_Initialize = t_Initialize;
    list.C_Finalize = t_Finalize;
    list.C_GetInfo = t_GetInfo;
    list.C_GetSlotList = t_GetSlotList;
    list.C_GetSlotInfo = t_GetSlotInfo;
    list.C_GetTokenInfo = t_GetTokenInfo;
    return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}
