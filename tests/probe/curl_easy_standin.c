/* A stand-in for libcurl whose easy handles hold what they are given and check it the way
   libcurl would use it: a text is read to its end when it is set, a string list or a blob is
   walked, and what libcurl keeps without copying (string lists, the post text, the error
   buffer) is read again when the transfer runs. A caller that frees any of these too early is
   caught by the sanitizers. perform "receives" the text "hello": it calls the header and write
   functions and the read and progress functions it was given, and fails with the write
   function's refusal as libcurl does. It describes a few options of each type. */
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Setting an option stores it in the handle or reads it through at once, and the perform call then
   replays what was stored: lists and post text are read again first, then the read, progress,
   header and write functions run in that order until one refuses. The number range of an option
   decides which argument type is fetched, while the table of described options refines how pointer
   options are treated. The last text, the last blob and the checksum are shared by all handles
   without locking. */
typedef int64_t off64;

struct slist {
    char* data;
    struct slist* next;
};

struct blob {
    void* data;
    size_t len;
    unsigned int flags;
};

/* The order matches libcurl's own curl_easytype, because callers of curl_easy_option_next receive
   these numbers as they are. */
enum { TYPE_LONG, TYPE_VALUES, TYPE_OFF_T, TYPE_OBJECT, TYPE_STRING, TYPE_SLIST, TYPE_CBPTR, TYPE_BLOB, TYPE_FUNCTION };

/* Laid out like libcurl's curl_easyoption, since table entries are handed out directly. */
struct option {
    const char* name;
    int id;
    int type;
    unsigned int flags;
};

/* Option numbers as libcurl has them. */
enum {
    /* The ten-thousands give the argument type: below 10000 a long, then a pointer, a function, a
       64-bit offset and a blob. WRITEFUNCTION, 20011, is therefore fetched as a function.
       LIST_SLOTS is no option but the size of the list arrays in a handle. */
    WRITEDATA = 10001,
    URL = 10002,
    READDATA = 10009,
    ERRORBUFFER = 10010,
    WRITEFUNCTION = 20011,
    READFUNCTION = 20012,
    POSTFIELDS = 10015,
    HEADERDATA = 10029,
    PROGRESSFUNCTION = 20056,
    PROGRESSDATA = 10057,
    POSTFIELDSIZE = 60,
    HEADERFUNCTION = 20079,
    POSTFIELDSIZE_LARGE = 30120,
    LIST_SLOTS = 16
};

/* FILE repeats the number of WRITEDATA, so a search by number stops at WRITEDATA and FILE shows up
   only when the table is walked. The entry with a null name ends both kinds of walk. */
static const struct option described[] = {
    {"WRITEDATA", WRITEDATA, TYPE_CBPTR, 0},
    {"FILE", WRITEDATA, TYPE_CBPTR, 1},
    {"URL", URL, TYPE_STRING, 0},
    {"PORT", 3, TYPE_LONG, 0},
    {"ERRORBUFFER", ERRORBUFFER, TYPE_OBJECT, 0},
    {"POSTFIELDS", POSTFIELDS, TYPE_OBJECT, 0},
    {"HTTPHEADER", 10023, TYPE_SLIST, 0},
    {"SSLVERSION", 32, TYPE_VALUES, 0},
    {"STDERR", 10037, TYPE_OBJECT, 0},
    {"BUFFERSIZE", 98, TYPE_LONG, 0},
    {"DEBUGFUNCTION", 20094, TYPE_FUNCTION, 0},
    {"DEBUGDATA", 10095, TYPE_CBPTR, 0},
    {"TCP_KEEPALIVE", 213, TYPE_LONG, 0},
    {"RESOLVE", 10203, TYPE_SLIST, 0},
    {"MAIL_RCPT", 10187, TYPE_SLIST, 0},
    {"PINNEDPUBLICKEY", 10230, TYPE_STRING, 0},
    {"MAX_RECV_SPEED_LARGE", 30146, TYPE_OFF_T, 0},
    {"CAINFO_BLOB", 40309, TYPE_BLOB, 0},
    {"SSLCERT_BLOB", 40291, TYPE_BLOB, 0},
    {"XFERINFOFUNCTION", 20219, TYPE_FUNCTION, 0},
    {NULL, 0, 0, 0},
};

static const struct option* find(int id) {
    for (const struct option* o = described; o->name; ++o) {
        if (o->id == id) return o;
    }
    return NULL;
}

typedef size_t (*data_fn)(char*, size_t, size_t, void*);
typedef int (*progress_fn)(void*, double, double, double, double);

struct handle {
    void* write_data;
    void* read_data;
    void* header_data;
    void* progress_data;
    data_fn write;
    data_fn read;
    data_fn header;
    progress_fn progress;
    char* errors;
    /* Borrowed from the caller, who must keep it alive until the last transfer that uses it. */
    const char* postfields;
    /* A negative size means the post text ends at its terminator; otherwise exactly this many
       bytes are read. */
    off64 postfield_size;
    /* The string lists libcurl would read during the transfer, by option. */
    int list_option[LIST_SLOTS];
    struct slist* list[LIST_SLOTS];
    long response;
};

/* The last text and blob set on any handle (libcurl's copies), for the tests to look at. */
static char last_text[64], last_blob[64];
static long last_text_length = -1, last_blob_length = -1; /* -1: none */

/* Keeps at most 64 bytes and adds no terminator: 100 bytes leave a length of 64. Null data gives
   -1, which tells "none" apart from an empty text of length 0. */
static void copy_into(char* copy, long* length, const void* data, size_t size) {
    if (!data) {
        *length = -1;
        return;
    }
    *length = size < 64 ? (long)size : 64;
    memcpy(copy, data, (size_t)*length);
}

/* The text is only valid up to the returned length, and the next string option set on any handle
   overwrites it. */
long curl_standin_last_text(const char** text) {
    *text = last_text;
    return last_text_length;
}

long curl_standin_last_blob(const char** blob) {
    *blob = last_blob;
    return last_blob_length;
}

static volatile size_t checksum; /* keeps the reads below from being optimised away */

static void read_bytes(const void* data, size_t size) {
    const unsigned char* bytes = data;
    for (size_t i = 0; i < size; ++i) checksum += bytes[i];
}

static void read_text(const char* text) {
    if (text) read_bytes(text, strlen(text));
}

static void read_list(const struct slist* list) {
    for (; list; list = list->next) read_text(list->data);
}

/* Each option owns one slot, with option number 0 marking a free one. Setting an option again
   replaces its list, so a list the caller has since freed is no longer read; a null list keeps the
   slot and reads as empty. With all slots taken by other options, a new list is not kept. */
static void keep_list(struct handle* h, int option, struct slist* list) {
    int free_slot = -1;
    for (int i = 0; i < LIST_SLOTS; ++i) {
        if (h->list_option[i] == option) {
            h->list[i] = list;
            return;
        }
        if (h->list_option[i] == 0 && free_slot < 0) free_slot = i;
    }
    if (free_slot >= 0) {
        h->list_option[free_slot] = option;
        h->list[free_slot] = list;
    }
}

int curl_global_init(long flags) {
    (void)flags;
    return 0;
}

void* curl_easy_init(void) {
    struct handle* h = calloc(1, sizeof(struct handle));
    /* The zero from calloc would mean a post text of no bytes, not "measure the text". */
    if (h) h->postfield_size = -1;
    return h;
}

/* The copy is shallow: both handles point to the same lists, post text and error buffer, so these
   must outlive the transfers of both. */
void* curl_easy_duphandle(void* source) {
    struct handle* copy = malloc(sizeof(struct handle));
    if (copy) memcpy(copy, source, sizeof(struct handle));
    return copy;
}

void curl_easy_cleanup(void* handle) { free(handle); }

int curl_easy_setopt(void* handle, int option, ...) {
    struct handle* h = handle;
    va_list args;
    va_start(args, option);
    int result = 0;
    const struct option* known = find(option);
    if (option < 0) {
        result = 48; /* CURLE_UNKNOWN_OPTION */
    } else if (option < 10000) {
        long value = va_arg(args, long);
        if (option == POSTFIELDSIZE) h->postfield_size = value;
    } else if (option < 20000) {
        void* value = va_arg(args, void*);
        /* A pointer option missing from the table counts as a string and is read up to its
           terminator. */
        const int type = known ? known->type : TYPE_STRING;
        switch (option) {
        case WRITEDATA:
            h->write_data = value;
            break;
        case READDATA:
            h->read_data = value;
            break;
        case HEADERDATA:
            h->header_data = value;
            break;
        case PROGRESSDATA:
            h->progress_data = value;
            break;
        case ERRORBUFFER:
            h->errors = value;
            break;
        case POSTFIELDS:
            h->postfields = value;
            break; /* the size stays as it was set */
        default:
            /* Of these numbers only 10023 is in the table. The others would otherwise count as
               strings, and the list node itself would be read as text. Described options of other
               types, such as STDERR, are neither read nor kept. */
            if (type == TYPE_SLIST || option == 10023 || option == 10028 || option == 10039 || option == 10070 ||
                option == 10093 || option == 10104) {
                read_list(value);
                keep_list(h, option, value);
            } else if (type == TYPE_STRING) {
                read_text(value); /* libcurl copies the text now */
                copy_into(last_text, &last_text_length, value, value ? strlen(value) : 0);
            }
        }
    } else if (option < 30000) {
        void* value = va_arg(args, void*);
        if (option == WRITEFUNCTION) h->write = (data_fn)value;
        if (option == READFUNCTION) h->read = (data_fn)value;
        if (option == HEADERFUNCTION) h->header = (data_fn)value;
        if (option == PROGRESSFUNCTION) h->progress = (progress_fn)value;
    } else if (option < 40000) {
        off64 value = va_arg(args, off64);
        /* Shares its field with POSTFIELDSIZE, so whichever is set last counts. */
        if (option == POSTFIELDSIZE_LARGE) h->postfield_size = value;
    } else if (option < 50000) {
        const struct blob* value = va_arg(args, const struct blob*);
        if (value) read_bytes(value->data, value->len); /* libcurl copies it now */
        copy_into(last_blob, &last_blob_length, value ? value->data : NULL, value ? value->len : 0);
    } else {
        result = 48;
    }
    va_end(args);
    return result;
}

/* The error buffer must have room for the whole text and its terminator, as no size is known here. */
static int fail(struct handle* h, int code, const char* text) {
    if (h->errors) strcpy(h->errors, text);
    return code;
}

int curl_easy_perform(void* handle) {
    struct handle* h = handle;
    char body[] = "hello";
    char upload[16];
    for (int i = 0; i < LIST_SLOTS; ++i) read_list(h->list[i]);
    if (h->postfields)
        read_bytes(h->postfields, h->postfield_size < 0 ? strlen(h->postfields) : (size_t)h->postfield_size);
    if (h->errors) h->errors[0] = '\0';
    h->response = 200;
    if (h->read) {
        size_t got = h->read(upload, 1, sizeof upload, h->read_data);
        /* This abort value is also larger than the buffer, so it must be tested before the size
           check or the result would be 26 instead of 42. */
        if (got == 0x10000000) return fail(h, 42, "stand-in: upload aborted");
        /* Stops read_bytes from running past the 16 bytes of upload. */
        if (got > sizeof upload) return fail(h, 26, "stand-in: read function gave too much");
        read_bytes(upload, got);
    }
    if (h->progress && h->progress(h->progress_data, 5, 0, 0, 0) != 0) return fail(h, 42, "stand-in: progress aborted");
    /* The header and write functions must each report all 5 bytes as taken (size 1 times 5); any
       other count ends the transfer with 23. */
    if (h->header && h->header(body, 1, 5, h->header_data) != 5) return fail(h, 23, "stand-in: header refused");
    if (h->write && h->write(body, 1, 5, h->write_data) != 5) return fail(h, 23, "stand-in: write refused");
    /* Without a write function libcurl writes into WRITEDATA as a C stream. */
    if (!h->write && h->write_data) return fail(h, 23, "stand-in: WRITEDATA taken for a stream");
    return 0;
}

int curl_easy_getinfo(void* handle, int info, ...) {
    struct handle* h = handle;
    va_list args;
    va_start(args, info);
    /* These bits of the info number select the type of the result pointer: 0x200002 gives
       0x200000, so a long is written. That number yields the response, which is 0 before a
       transfer and 200 once one has started. */
    switch (info & 0xf00000) {
    case 0x100000:
        *va_arg(args, const char**) = "stand-in";
        break;
    case 0x200000:
        *va_arg(args, long*) = info == 0x200002 ? h->response : 0;
        break;
    case 0x300000:
        *va_arg(args, double*) = 0;
        break;
    case 0x400000:
        *va_arg(args, struct slist**) = NULL;
        break;
    case 0x600000:
        *va_arg(args, off64*) = 0;
        break;
    default:
        va_end(args);
        return 48;
    }
    va_end(args);
    return 0;
}

static char* copy_text(const char* text, int length) {
    char* copy = malloc((size_t)length + 1);
    if (copy) {
        memcpy(copy, text, (size_t)length);
        copy[length] = '\0';
    }
    return copy;
}

/* Neither function converts anything; both return a copy of exactly the given length, which the
   caller releases with curl_free. */
char* curl_escape(const char* text, int length) { return copy_text(text, length); }
char* curl_unescape(const char* text, int length) { return copy_text(text, length); }
void curl_free(void* pointer) { free(pointer); }

/* Returns the head, which stays the same once the list has an item. If the new node cannot be
   allocated the result is null and the old list is untouched, so the caller still owns it. */
struct slist* curl_slist_append(struct slist* list, const char* text) {
    struct slist* item = malloc(sizeof *item);
    if (!item) return NULL;
    item->data = copy_text(text, (int)strlen(text));
    item->next = NULL;
    if (!list) return item;
    struct slist* last = list;
    while (last->next) last = last->next;
    last->next = item;
    return list;
}

void curl_slist_free_all(struct slist* list) {
    while (list) {
        struct slist* next = list->next;
        free(list->data);
        free(list);
        list = next;
    }
}

const char* curl_easy_strerror(int code) { return code == 0 ? "No error" : "stand-in error"; }
char* curl_version(void) { return "stand-in/1.0"; }

/* Null starts the walk; after that, pass the entry returned last. The closing entry is turned into
   null and never handed out. */
const struct option* curl_easy_option_next(const struct option* previous) {
    const struct option* next = previous ? previous + 1 : described;
    return next->name ? next : NULL;
}
