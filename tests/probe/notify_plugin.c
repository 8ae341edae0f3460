/* A stand-in for the reader-notification plug-in: each entry point appends a line to the
 * file named by KVX_PLUGIN_RECORD. WITHOUT_MONITOR leaves out notify_reader_monitor. */
#include <kvx/plugin.h>

#include <stdio.h>
#include <stdlib.h>

static void record(const char* what, const char* text) {
    const char* path = getenv("KVX_PLUGIN_RECORD");
    FILE* file = path != NULL ? fopen(path, "a") : NULL;
    if (file == NULL) return;
    fprintf(file, text != NULL ? "%s %s\n" : "%s\n", what, text);
    fclose(file);
}

int32_t notify_reader_attach(void) {
    record("attach", NULL);
    return 1;
}

int32_t notify_reader_detach(void) {
    record("detach", NULL);
    return 1;
}

#ifndef WITHOUT_MONITOR
int32_t notify_reader_monitor(const char* text) {
    record("monitor", text);
    return 1;
}
#endif
