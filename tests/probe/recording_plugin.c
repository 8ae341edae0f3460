/* A stand-in for the external plug-in that records every call and answers as the test says,
 * built in C against the installed interface header. Steered by the environment:
 *   KVX_PLUGIN_RECORD  file that gets one line per call (appended)
 *   KVX_PLUGIN_ANSWER  extplg_Request's result (default 1)
 *   KVX_PLUGIN_FIRST, KVX_PLUGIN_SECOND  texts written into the buffers; a text as long as
 *                      the buffer or longer fills it without a terminating zero
 *   KVX_PLUGIN_PREFILL a byte (number) every buffer is filled with before its text is written
 *   KVX_PLUGIN_VALUE   written through the value pointer when there is one
 *   KVX_PLUGIN_MESSAGE extplg_Message's result (default the code + 1000)
 *   KVX_PLUGIN_STATUS  the PIN-pad entry points' status (strtol, base 0; default 0)
 * At finalize it records whether the caller had wiped the buffers of the last request.
 * Variants: WITHOUT_MESSAGE lacks extplg_Message; MINIMAL has only the two required entries. */
#include <kvx/plugin.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* last_first;
static size_t last_first_size;
static char* last_second;
static size_t last_second_size;

static void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void record(const char* format, ...) {
    const char* path = getenv("KVX_PLUGIN_RECORD");
    if (path == NULL) return;
    FILE* file = fopen(path, "a");
    if (file == NULL) return;
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fputc('\n', file);
    fclose(file);
}

static long number_from(const char* name, long fallback) {
    const char* text = getenv(name);
    return text != NULL && text[0] != '\0' ? strtol(text, NULL, 0) : fallback;
}

static void fill(char* buffer, int32_t size, const char* name) {
    const char* text = getenv(name);
    if (buffer == NULL || size <= 0) return;
    if (getenv("KVX_PLUGIN_PREFILL") != NULL) memset(buffer, (int)number_from("KVX_PLUGIN_PREFILL", 0), (size_t)size);
    if (text == NULL) return;
    size_t length = strlen(text);
    if (length >= (size_t)size) {
        memcpy(buffer, text, (size_t)size);
    } else {
        memcpy(buffer, text, length + 1);
    }
}

#ifndef MINIMAL
static int all_zero(const char* buffer, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] != 0) return 0;
    return 1;
}

int32_t extplg_Init(int32_t reserved) {
    record("init %d", (int)reserved);
    return 0;
}

int32_t extplg_Finalize(int32_t reserved) {
    if (last_first != NULL) {
        int wiped =
            all_zero(last_first, last_first_size) && (last_second == NULL || all_zero(last_second, last_second_size));
        record("finalize %d buffers %s", (int)reserved, wiped ? "wiped" : "NOT WIPED");
    } else {
        record("finalize %d", (int)reserved);
    }
    last_first = last_second = NULL;
    return 0;
}
#endif

int32_t extplg_Request(int32_t kind, char* first, int32_t first_size, char* second, int32_t second_size,
                       int32_t* value) {
    char value_text[32] = "none";
    if (value != NULL) snprintf(value_text, sizeof value_text, "%d", (int)*value);
    record("request kind=%d first_size=%d second=%s second_size=%d value=%s", (int)kind, (int)first_size,
           second != NULL ? "present" : "none", (int)second_size, value_text);
    fill(first, first_size, "KVX_PLUGIN_FIRST");
    fill(second, second_size, "KVX_PLUGIN_SECOND");
    if (value != NULL) *value = (int32_t)number_from("KVX_PLUGIN_VALUE", *value);
    last_first = first;
    last_first_size = first_size > 0 ? (size_t)first_size : 0;
    last_second = second;
    last_second_size = second_size > 0 ? (size_t)second_size : 0;
    return (int32_t)number_from("KVX_PLUGIN_ANSWER", 1);
}

#ifndef WITHOUT_MESSAGE
int32_t extplg_Message(int32_t code) {
    record("message %d", (int)code);
    return (int32_t)number_from("KVX_PLUGIN_MESSAGE", (long)code + 1000);
}
#endif

#ifndef MINIMAL
int32_t pin_pad_ctl(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text, int32_t value) {
    record("pin_pad_ctl operation=%d context=%ld card=%ld text=%s value=%d", (int)operation, (long)context, (long)card,
           text != NULL ? text : "(null)", (int)value);
    return (int32_t)number_from("KVX_PLUGIN_STATUS", 0);
}

int32_t pin_pad_ctl_ex(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text,
                       PinPadRequest* request) {
    char hex[2 * sizeof(PinPadRequest) + 1] = "(null)";
    if (request != NULL) {
        const unsigned char* bytes = (const unsigned char*)request;
        for (size_t i = 0; i < sizeof(PinPadRequest); ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    }
    record("pin_pad_ctl_ex operation=%d context=%ld card=%ld text=%s request=%s", (int)operation, (long)context,
           (long)card, text != NULL ? text : "(null)", hex);
    return (int32_t)number_from("KVX_PLUGIN_STATUS", 0);
}
#endif
