/* A stand-in for libcurl that exports the entry points kvx binds, as stubs that fail. Built
   once without curl_easy_getinfo (a library lacking an entry point), once complete but
   linked to a library that is not there at run time (a library that cannot be loaded), and
   complete as a libcurl that describes none of its options, with or without
   curl_easy_option_next. */
#include <stddef.h>

int curl_global_init(long flags) {
    (void)flags;
    return 2;
}
void* curl_easy_init(void) { return NULL; }
#ifndef KVX_STANDIN_WITHOUT_GETINFO
int curl_easy_getinfo(void* handle, int info, ...) {
    (void)handle;
    (void)info;
    return 43;
}
#endif
int curl_easy_setopt(void* handle, int option, ...) {
    (void)handle;
    (void)option;
    return 43;
}
int curl_easy_perform(void* handle) {
    (void)handle;
    return 43;
}
void curl_easy_cleanup(void* handle) { (void)handle; }
void* curl_easy_duphandle(void* handle) {
    (void)handle;
    return NULL;
}
char* curl_escape(const char* text, int length) {
    (void)text;
    (void)length;
    return NULL;
}
char* curl_unescape(const char* text, int length) {
    (void)text;
    (void)length;
    return NULL;
}
void curl_slist_free_all(void* list) { (void)list; }
const char* curl_easy_strerror(int code) {
    (void)code;
    return "stand-in";
}
void* curl_slist_append(void* list, const char* text) {
    (void)list;
    (void)text;
    return NULL;
}
char* curl_version(void) { return "stand-in"; }

#ifdef KVX_STANDIN_EMPTY_DESCRIPTION
const void* curl_easy_option_next(const void* previous) {
    (void)previous;
    return NULL;
}
#endif

#ifdef KVX_STANDIN_NEEDS_DEPENDENCY
void kvx_standin_dependency(void);
void kvx_standin_touch(void) { kvx_standin_dependency(); }
#endif
