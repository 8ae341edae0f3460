/* Preloaded into kvx to refuse the malloc calls of one size (KVX_FAIL_PROGRAM_MALLOC_OF) that
 * kvx's own code makes, for the out-of-memory paths of buffers it allocates that way (the body
 * buffer of url_post). Calls from the libraries kvx uses are left alone, so that their own
 * blocks of that size are not refused with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/auxv.h>

extern void* __libc_malloc(size_t size);

static int from_program(const void* caller) {
    static void* program_base;
    Dl_info info;
    if (!program_base) {
        if (!dladdr((void*)getauxval(AT_ENTRY), &info)) return 0;
        program_base = info.dli_fbase;
    }
    return dladdr(caller, &info) && info.dli_fbase == program_base;
}

void* malloc(size_t size) {
    static long refused = -2;
    if (refused == -2) {
        const char* text = getenv("KVX_FAIL_PROGRAM_MALLOC_OF");
        refused = text ? atol(text) : -1;
    }
    if (refused >= 0 && size == (size_t)refused && from_program(__builtin_return_address(0))) return NULL;
    return __libc_malloc(size);
}
