/* A PKCS#11 module that counts what a caller makes it do, for the costs no real module shows:
 * every call of the signing functions is written as one line to the file COUNTING_P11_LOG
 * names ("C_SignInit rv=0x90", "C_Sign query rv=0x0", "C_Sign buffer rv=0x0" ...).
 *
 * Signing behaves as the standard asks (SoftHSM2 does the same): a size query (no buffer)
 * leaves the operation active, so does a buffer too small; a call with room ends it. Each
 * signature is 64 bytes of a counter that grows per signature, as a card's signature counter,
 * so two signatures of the same data differ.
 *
 *   COUNTING_P11_QUERY_ENDS=1   a size query ends the operation (modules that do so exist)
 *
 * C_FindObjects finds COUNTING_P11_OBJECTS objects (default 1000) in batches of at most what
 * was asked; C_FindObjectsInit logs the template's length. C_WaitForSlotEvent reports slot 1,
 * or CKR_NO_EVENT with CKF_DONT_BLOCK. C_GetInfo describes the module. It links nothing but
 * libc. */
#include <p11-kit/pkcs11.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { signature_size = 64 };

static int initialized;
static int signing;
static unsigned signatures;
static CK_ULONG objects_left;

static void note(const char* format, unsigned long value) {
    const char* path = getenv("COUNTING_P11_LOG");
    if (path == NULL) return;
    FILE* f = fopen(path, "a");
    if (f == NULL) return;
    fprintf(f, format, value);
    fputc('\n', f);
    fclose(f);
}

static CK_RV c_Initialize(void* args) {
    (void)args;
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialized = 1;
    return CKR_OK;
}

static CK_RV c_Finalize(void* reserved) {
    (void)reserved;
    initialized = 0;
    return CKR_OK;
}

static void pad(unsigned char* field, size_t size, const char* text) {
    memset(field, ' ', size);
    memcpy(field, text, strlen(text));
}

static CK_RV c_GetInfo(CK_INFO* info) {
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    info->cryptokiVersion.major = 3;
    info->cryptokiVersion.minor = 0;
    pad(info->manufacturerID, sizeof info->manufacturerID, "kvx tests");
    info->flags = 0;
    pad(info->libraryDescription, sizeof info->libraryDescription, "counting stand-in");
    info->libraryVersion.major = 1;
    info->libraryVersion.minor = 2;
    return CKR_OK;
}

static CK_RV c_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    (void)token_present;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (list != NULL) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        list[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

static CK_RV c_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
    (void)slot, (void)flags, (void)app, (void)notify;
    *session = 1;
    return CKR_OK;
}

static CK_RV c_CloseAllSessions(CK_SLOT_ID slot) {
    (void)slot;
    signing = 0;
    return CKR_OK;
}

static CK_RV c_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    (void)session, (void)mechanism, (void)key;
    CK_RV rv = signing ? CKR_OPERATION_ACTIVE : CKR_OK;
    if (rv == CKR_OK) signing = 1;
    note("C_SignInit rv=0x%lx", rv);
    return rv;
}

static CK_RV c_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    (void)session, (void)data, (void)data_len;
    if (!signing) {
        note("C_Sign rv=0x%lx", CKR_OPERATION_NOT_INITIALIZED);
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (out == NULL) {
        note("C_Sign query rv=0x%lx", CKR_OK);
        *out_len = signature_size;
        if (getenv("COUNTING_P11_QUERY_ENDS") != NULL) signing = 0;
        return CKR_OK;
    }
    if (*out_len < signature_size) {
        *out_len = signature_size;
        note("C_Sign buffer rv=0x%lx", CKR_BUFFER_TOO_SMALL);
        return CKR_BUFFER_TOO_SMALL;
    }
    ++signatures;
    memset(out, (int)(signatures & 0xff), signature_size);
    *out_len = signature_size;
    signing = 0;
    note("C_Sign buffer rv=0x%lx", CKR_OK);
    return CKR_OK;
}

static CK_RV c_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
    (void)session, (void)templ;
    const char* objects = getenv("COUNTING_P11_OBJECTS");
    objects_left = objects != NULL ? strtoul(objects, NULL, 0) : 1000;
    note("C_FindObjectsInit attributes=%lu", count);
    return CKR_OK;
}

static CK_RV c_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
    (void)session;
    CK_ULONG n = max < objects_left ? max : objects_left;
    for (CK_ULONG i = 0; i < n; ++i) objects[i] = objects_left - i;
    objects_left -= n;
    *count = n;
    note("C_FindObjects max=%lu", max);
    return CKR_OK;
}

static CK_RV c_FindObjectsFinal(CK_SESSION_HANDLE session) {
    (void)session;
    return CKR_OK;
}

static CK_RV c_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
    (void)reserved;
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    *slot = 1;
    return CKR_OK;
}

static CK_RV c_NotSupported(void) { return CKR_FUNCTION_NOT_SUPPORTED; }

static CK_FUNCTION_LIST function_list;

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    typedef CK_RV (*Entry)(void);
    Entry* entries = (Entry*)((char*)&function_list + offsetof(CK_FUNCTION_LIST, C_Initialize));
    size_t n = (sizeof function_list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(Entry);
    for (size_t i = 0; i < n; ++i) entries[i] = c_NotSupported;
    function_list.version.major = 2;
    function_list.version.minor = 40;
    function_list.C_Initialize = c_Initialize;
    function_list.C_Finalize = c_Finalize;
    function_list.C_GetInfo = c_GetInfo;
    function_list.C_GetFunctionList = C_GetFunctionList;
    function_list.C_GetSlotList = c_GetSlotList;
    function_list.C_OpenSession = c_OpenSession;
    function_list.C_CloseAllSessions = c_CloseAllSessions;
    function_list.C_SignInit = c_SignInit;
    function_list.C_Sign = c_Sign;
    function_list.C_FindObjectsInit = c_FindObjectsInit;
    function_list.C_FindObjects = c_FindObjects;
    function_list.C_FindObjectsFinal = c_FindObjectsFinal;
    function_list.C_WaitForSlotEvent = c_WaitForSlotEvent;
    *list = &function_list;
    return CKR_OK;
}
