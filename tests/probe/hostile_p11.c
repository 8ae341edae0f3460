/* A PKCS#11 module that misbehaves on demand, for the faults no real module produces when
 * asked: it crashes, divides by zero, runs an illegal instruction, reports absurd lengths,
 * and answers with what it was passed so the tests can see it.
 *
 *   HOSTILE_P11_CRASH_IN_GETFUNCTIONLIST=1  C_GetFunctionList dereferences a null pointer
 *   HOSTILE_P11_INITIALIZE_RV=N             C_Initialize answers N (decimal or 0x hex)
 *   HOSTILE_P11_NULL_LIST=1                 C_GetFunctionList answers CKR_OK and no list
 *   HOSTILE_P11_NO_SLOTS=1                  there is no slot
 *   HOSTILE_P11_FAULT=segv|fpe|ill           every function not named below faults so
 *                                           (instead of answering "not supported")
 *
 * Otherwise slot 1 holds a token. C_GetSlotList(TRUE, ...) crashes; C_Sign crashes; C_Encrypt divides
 * by zero, except on session 2, where it claims 2^40 bytes of output after filling the buffer
 * with 'e'; C_Decrypt runs an illegal instruction. C_FindObjects fails with CKR_DEVICE_ERROR
 * and a search not ended by C_FindObjectsFinal makes the next C_FindObjectsInit answer
 * CKR_OPERATION_ACTIVE. C_GetMechanismList(2, ...) reports an
 * absurd count; C_GetAttributeValue reports an absurd length for CKA_VALUE and
 * CK_UNAVAILABLE_INFORMATION (with CKR_OK) for CKA_LABEL. C_CreateObject answers the
 * attribute count as the handle; C_GenerateKeyPair the two counts; C_Login checks that a
 * missing PIN arrives as a null pointer with length 0 (the PIN "locked" is locked). It links nothing but libc. */
#include <p11-kit/pkcs11.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int initialized;
static volatile int zero;

#define EXPORT __attribute__((visibility("default")))

static CK_RV not_initialized_or(CK_RV rv) { return initialized ? rv : CKR_CRYPTOKI_NOT_INITIALIZED; }

static void crash(void) {
    volatile int* volatile nowhere = NULL;
    *nowhere = 1;
}

static CK_RV h_Initialize(void* args) {
    (void)args;
    const char* forced = getenv("HOSTILE_P11_INITIALIZE_RV");
    if (forced != NULL) return (CK_RV)strtoul(forced, NULL, 0);
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialized = 1;
    return CKR_OK;
}

static CK_RV h_Finalize(void* reserved) {
    (void)reserved;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = 0;
    return CKR_OK;
}

static CK_RV h_GetInfo(CK_INFO* info) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    memset(info, ' ', sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    info->flags = 0;
    return CKR_OK;
}

static CK_RV h_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (token_present) crash();
    const CK_ULONG slots = getenv("HOSTILE_P11_NO_SLOTS") != NULL ? 0 : 1;
    if (list != NULL) {
        if (*count < slots) {
            *count = slots;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (slots > 0) list[0] = 1;
    }
    *count = slots;
    return CKR_OK;
}

static CK_RV h_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot == 2) {
        *count = (CK_ULONG)1 << 60;
        return CKR_OK;
    }
    if (slot == 3) {
        *count = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    }
    if (list != NULL) list[0] = CKM_SHA256_RSA_PKCS;
    *count = 1;
    return CKR_OK;
}

static CK_RV h_CloseAllSessions(CK_SLOT_ID slot) {
    (void)slot;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
    (void)slot, (void)app, (void)notify;
    *session = flags;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
    (void)session, (void)user;
    if (pin == NULL) return not_initialized_or(pin_len == 0 ? CKR_OK : CKR_ARGUMENTS_BAD);
    if (pin_len == 6 && memcmp(pin, "locked", 6) == 0) return not_initialized_or(CKR_PIN_LOCKED);
    return not_initialized_or(CKR_PIN_INCORRECT);
}

static CK_RV h_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                 CK_ULONG count) {
    (void)session, (void)object;
    if (count != 1) return CKR_ARGUMENTS_BAD;
    if (templ[0].type == CKA_VALUE) {
        templ[0].ulValueLen = (CK_ULONG)1 << 62;
    } else if (templ[0].type == CKA_LABEL) {
        templ[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    } else {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return not_initialized_or(CKR_OK);
}

static CK_RV h_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object) {
    (void)session, (void)templ;
    *object = count;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pub,
                               CK_ULONG pub_count, CK_ATTRIBUTE* priv, CK_ULONG priv_count, CK_OBJECT_HANDLE* pub_key,
                               CK_OBJECT_HANDLE* priv_key) {
    (void)session, (void)mechanism, (void)pub, (void)priv;
    *pub_key = pub_count;
    *priv_key = priv_count;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_OperationInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    (void)session, (void)mechanism, (void)key;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    (void)session, (void)data, (void)data_len, (void)out, (void)out_len;
    crash();
    return CKR_OK;
}

static CK_RV h_Encrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    (void)data;
    if (session == 2) {
        if (out != NULL) memset(out, 'e', *out_len);
        *out_len = (CK_ULONG)1 << 40;
        return CKR_OK;
    }
    *out_len = data_len / (CK_ULONG)zero;
    return CKR_OK;
}

static int search_open;

static CK_RV h_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
    (void)session, (void)templ, (void)count;
    if (search_open) return CKR_OPERATION_ACTIVE;
    search_open = 1;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
    (void)session, (void)objects, (void)max, (void)count;
    return CKR_DEVICE_ERROR;
}

static CK_RV h_FindObjectsFinal(CK_SESSION_HANDLE session) {
    (void)session;
    search_open = 0;
    return not_initialized_or(CKR_OK);
}

static CK_RV h_Decrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    (void)session, (void)data, (void)data_len, (void)out, (void)out_len;
    __builtin_trap();
}

static CK_RV h_NotSupported(void) { return CKR_FUNCTION_NOT_SUPPORTED; }

static CK_RV h_Segv(void) {
    crash();
    return CKR_OK;
}

static volatile int one = 1;

static CK_RV h_Fpe(void) { return (CK_RV)(one / zero); }

static CK_RV h_Ill(void) { __builtin_trap(); }

static CK_FUNCTION_LIST function_list;

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (getenv("HOSTILE_P11_CRASH_IN_GETFUNCTIONLIST") != NULL) crash();
    if (getenv("HOSTILE_P11_NULL_LIST") != NULL) {
        *list = NULL;
        return CKR_OK;
    }
    /* Every entry answers "not supported" unless it is one of ours. */
    typedef CK_RV (*Entry)(void);
    Entry* entries = (Entry*)((char*)&function_list + offsetof(CK_FUNCTION_LIST, C_Initialize));
    size_t n = (sizeof function_list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(Entry);
    Entry unlisted = h_NotSupported;
    const char* fault = getenv("HOSTILE_P11_FAULT");
    if (fault != NULL) unlisted = strcmp(fault, "fpe") == 0 ? h_Fpe : strcmp(fault, "ill") == 0 ? h_Ill : h_Segv;
    for (size_t i = 0; i < n; ++i) entries[i] = unlisted;
    function_list.version.major = 2;
    function_list.version.minor = 40;
    function_list.C_Initialize = h_Initialize;
    function_list.C_Finalize = h_Finalize;
    function_list.C_GetInfo = h_GetInfo;
    function_list.C_GetFunctionList = C_GetFunctionList;
    function_list.C_GetSlotList = h_GetSlotList;
    function_list.C_GetMechanismList = h_GetMechanismList;
    function_list.C_CloseAllSessions = h_CloseAllSessions;
    function_list.C_OpenSession = h_OpenSession;
    function_list.C_Login = h_Login;
    function_list.C_GetAttributeValue = h_GetAttributeValue;
    function_list.C_CreateObject = h_CreateObject;
    function_list.C_GenerateKeyPair = h_GenerateKeyPair;
    function_list.C_SignInit = h_OperationInit;
    function_list.C_EncryptInit = h_OperationInit;
    function_list.C_DecryptInit = h_OperationInit;
    function_list.C_FindObjectsInit = h_FindObjectsInit;
    function_list.C_FindObjects = h_FindObjects;
    function_list.C_FindObjectsFinal = h_FindObjectsFinal;
    function_list.C_Sign = h_Sign;
    function_list.C_Encrypt = h_Encrypt;
    function_list.C_Decrypt = h_Decrypt;
    *list = &function_list;
    return CKR_OK;
}
