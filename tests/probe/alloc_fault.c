/* Preloaded into kvx by the host tests to run out of memory on demand: once
 * KVX_FAIL_NEW_ALLOCATIONS_AFTER new blocks have been handed out through realloc (the
 * interpreter's allocator), every further new block is refused. Growing or shrinking an
 * existing block is never refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

static void* (*real_realloc)(void*, size_t);
static long remaining = -1;
static int configured;

void* realloc(void* block, size_t size) {
    if (!real_realloc) real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    if (!configured) {
        const char* text = getenv("KVX_FAIL_NEW_ALLOCATIONS_AFTER");
        remaining = text ? atol(text) : -1;
        configured = 1;
    }
    if (block == NULL && size > 0 && remaining >= 0) {
        if (remaining == 0) return NULL;
        --remaining;
    }
    return real_realloc(block, size);
}
