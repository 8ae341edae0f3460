/* The interface between kvx and its two plug-ins, for building a plug-in of your own.
 *
 * kvx loads derururade.so from its own folder for every dialog, message and PIN-pad call
 * (loaded, extplg_Init(0), one call, extplg_Finalize(0), unloaded), and norvnotifyplg.so from
 * the same folder once, on the first reader notification, until the process ends. Entry points
 * use the C calling convention and are looked up by these names; integers are 32 bits, the
 * PC/SC handles are pcsc-lite's (compile with `pkg-config --cflags libpcsclite`).
 *
 * Required of derururade.so: extplg_Request and extplg_Message; the other four are optional.
 * Required of norvnotifyplg.so: all three notify_reader_* entry points.
 */
#ifndef KVX_PLUGIN_H
#define KVX_PLUGIN_H

#include <pcsclite.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the entry points exported even when a plug-in is built with -fvisibility=hidden. */
#define KVX_PLUGIN_EXPORT __attribute__((visibility("default")))

/* Request kinds of extplg_Request and the buffers each one gets. */
enum {
    KVX_REQUEST_PIN = 0,            /* w32.request_pin_ds: one buffer, the value pointer or none */
    KVX_REQUEST_UNLOCK_PIN = 3,     /* w32.unlock_pin_ds: two buffers, no value pointer */
    KVX_REQUEST_CHANGE_PIN = 4,     /* w32.change_pin_ds(): two buffers, no value pointer */
    KVX_REQUEST_CHANGE_PIN_ALT = 5, /* w32.change_pin_ds(true): as kind 4 */
    KVX_REQUEST_PIN_MAIN = 10       /* w32.request_pin_main: as kind 0 */
};

/* The size of every text buffer kvx hands to extplg_Request. */
#define KVX_PIN_BUFFER_SIZE 128

/* extplg_Request's result when the user completed the dialog and the buffers hold
 * zero-terminated texts; any other result means cancelled or failed. */
#define KVX_REQUEST_COMPLETED 1

/* The PIN-pad request of pin_pad_ctl_ex: 284 bytes, little-endian, laid out without padding. */
#define KVX_PINPAD_APDU_SIZE 271
typedef struct PinPadRequest {
    uint32_t flags;                     /* SC_PIN_CMD_USE_PINPAD (1) | SC_PIN_CMD_NEED_PADDING (2) by default */
    uint8_t min_length;                 /* 4 */
    uint8_t max_length;                 /* 8 */
    uint8_t stored_length;              /* max_length */
    uint8_t encoding;                   /* SC_PIN_ENCODING_ASCII (0) */
    uint8_t reserved;                   /* always 0 */
    uint8_t offset_pin1;                /* 5: after CLA INS P1 P2 Lc */
    uint8_t offset_pin2;                /* stored_length + 5 */
    uint8_t apdu[KVX_PINPAD_APDU_SIZE]; /* the command template, zero-filled after it */
    uint16_t apdu_length;
} PinPadRequest;

#ifdef __cplusplus
static_assert(sizeof(PinPadRequest) == 284 && offsetof(PinPadRequest, apdu) == 11 &&
                  offsetof(PinPadRequest, apdu_length) == 282,
              "PinPadRequest is 284 bytes without padding");
#else
_Static_assert(sizeof(PinPadRequest) == 284 && offsetof(PinPadRequest, apdu) == 11 &&
                   offsetof(PinPadRequest, apdu_length) == 282,
               "PinPadRequest is 284 bytes without padding");
#endif

/* ---- derururade.so */

/* Called with 0 after loading and before unloading; the results are ignored. */
KVX_PLUGIN_EXPORT int32_t extplg_Init(int32_t reserved);
KVX_PLUGIN_EXPORT int32_t extplg_Finalize(int32_t reserved);

/* A dialog. first and second (second may be null) are buffers of the given sizes that receive
 * zero-terminated texts; value is null or points to the script's integer, which the plug-in
 * may change. Returns KVX_REQUEST_COMPLETED when the user completed the dialog. */
KVX_PLUGIN_EXPORT int32_t extplg_Request(int32_t kind, char* first, int32_t first_size, char* second,
                                         int32_t second_size, int32_t* value);

/* A message chosen by the script; the result goes back to the script unchanged. */
KVX_PLUGIN_EXPORT int32_t extplg_Message(int32_t code);

/* PIN-pad operations on a connected card (context and card may be 0 for a query by reader
 * name). The result is a PC/SC status: 0, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, ... */
KVX_PLUGIN_EXPORT int32_t pin_pad_ctl(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text,
                                      int32_t value);
KVX_PLUGIN_EXPORT int32_t pin_pad_ctl_ex(int32_t operation, SCARDCONTEXT context, SCARDHANDLE card, const char* text,
                                         PinPadRequest* request);

/* ---- norvnotifyplg.so (the results are ignored) */

KVX_PLUGIN_EXPORT int32_t notify_reader_attach(void);
KVX_PLUGIN_EXPORT int32_t notify_reader_detach(void);
KVX_PLUGIN_EXPORT int32_t notify_reader_monitor(const char* text);

/* The entry points' types, for a host that looks them up. */
typedef int32_t (*extplg_Init_fn)(int32_t);
typedef int32_t (*extplg_Finalize_fn)(int32_t);
typedef int32_t (*extplg_Request_fn)(int32_t, char*, int32_t, char*, int32_t, int32_t*);
typedef int32_t (*extplg_Message_fn)(int32_t);
typedef int32_t (*pin_pad_ctl_fn)(int32_t, SCARDCONTEXT, SCARDHANDLE, const char*, int32_t);
typedef int32_t (*pin_pad_ctl_ex_fn)(int32_t, SCARDCONTEXT, SCARDHANDLE, const char*, PinPadRequest*);
typedef int32_t (*notify_reader_attach_fn)(void);
typedef int32_t (*notify_reader_detach_fn)(void);
typedef int32_t (*notify_reader_monitor_fn)(const char*);

#ifdef __cplusplus
}
#endif

#endif /* KVX_PLUGIN_H */
