#include "libex/curl/libcurl.h"

#include "host/load_from_own_folder.h"
#include "log/log_printf.h"
#include "platform/dynlib.h"
#include "platform/library_search.h"
#include "platform/own_path.h"

#include <cstdlib>
#include <vector>

namespace kvx::curl {

Entries curl_entries;

namespace {

constexpr const char* own_library = "norvcurl.so";
constexpr const char* system_library = "libcurl.so.4";

// The entry points in the order they are looked up and logged, each with its slot.
struct EntryRow {
    const char* name;
    void** slot;
};
const EntryRow entry_rows[] = {
    {"curl_global_init", reinterpret_cast<void**>(&curl_entries.global_init)},
    {"curl_easy_init", reinterpret_cast<void**>(&curl_entries.easy_init)},
    {"curl_easy_getinfo", reinterpret_cast<void**>(&curl_entries.easy_getinfo)},
    {"curl_easy_setopt", reinterpret_cast<void**>(&curl_entries.easy_setopt)},
    {"curl_easy_perform", reinterpret_cast<void**>(&curl_entries.easy_perform)},
    {"curl_easy_cleanup", reinterpret_cast<void**>(&curl_entries.easy_cleanup)},
    {"curl_easy_duphandle", reinterpret_cast<void**>(&curl_entries.easy_duphandle)},
    {"curl_escape", reinterpret_cast<void**>(&curl_entries.escape)},
    {"curl_unescape", reinterpret_cast<void**>(&curl_entries.unescape)},
    {"curl_slist_free_all", reinterpret_cast<void**>(&curl_entries.slist_free_all)},
    {"curl_easy_strerror", reinterpret_cast<void**>(&curl_entries.easy_strerror)},
    {"curl_slist_append", reinterpret_cast<void**>(&curl_entries.slist_append)},
    {"curl_version", reinterpret_cast<void**>(&curl_entries.version)},
};

std::vector<const char*> entry_names() {
    std::vector<const char*> names;
    for (const EntryRow& row : entry_rows) names.push_back(row.name);
    return names;
}

LibHandle library_handle = nullptr;
bool bound = false;
// curl_free is not one of the entry points; without it the strings are released with free(),
// which is what libcurl allocates them with unless a program replaced its allocator.
void (*curl_free_entry)(void*) = nullptr;

}  // namespace

void free_curl_string(char* text) {
    if (curl_free_entry) {
        curl_free_entry(text);
    } else {
        std::free(text);
    }
}

Forecast forecast_libcurl() {
    if (bound) return Forecast::bound;
    if (library_handle) return Forecast::bind_now;  // loaded already: binding costs nothing
    const std::vector<const char*> names = entry_names();
    // The load takes the first library it finds, in this order; if that one lacks an entry
    // point, the real load has to tell.
    const std::string beside = own_folder() + own_library;
    if (is_loadable_library(beside)) return library_defines(beside, names) ? Forecast::bind_later : Forecast::bind_now;
    const LibrarySearchPaths paths = loader_search_paths();
    for (const char* name : {own_library, system_library}) {
        const std::string path = find_library(name, paths);
        if (!path.empty()) return library_defines(path, names) ? Forecast::bind_later : Forecast::bind_now;
    }
    return Forecast::bind_now;
}

bool bind_libcurl(std::string* failure) {
    log_printf("luaopen_curl()");
    if (library_handle == nullptr) {
        log_printf("luaopen_curl(): loading libcurl");
        library_handle = load_library_from_own_folder("luaopen_curl", own_library, true);
        const char* name = own_library;
        for (const char* bare : {own_library, system_library}) {
            if (library_handle) break;
            name = bare;
            log_printf("luaopen_curl(): looking for module handle: %s", bare);
            library_handle = dynlib_loaded(bare);
            if (library_handle == nullptr) {
                log_printf("luaopen_curl(): loading module: %s", bare);
                library_handle = dynlib_load(bare);
            }
        }
        log_printf("luaopen_curl: handle '%s': %x", name, library_handle);
        if (library_handle == nullptr) {
            log_printf("luaopen_curl: no curl lib!");
            *failure = "curl: libcurl cannot be loaded";
            return false;
        }
    }

    for (const EntryRow& row : entry_rows) *row.slot = dynlib_symbol(library_handle, row.name);
    log_printf("luaopen_curl: lib curl entries:");
    const char* missing = nullptr;
    for (const EntryRow& row : entry_rows) {
        std::string format = std::string(row.name) + ": %x";
        log_printf(format.c_str(), *row.slot);
        if (*row.slot == nullptr && missing == nullptr) missing = row.name;
    }
    if (missing) {
        log_printf("luaopen_curl: at least a curl entry point was undefined");
        *failure = std::string("curl: libcurl lacks the entry point ") + missing;
        return false;
    }
    curl_free_entry = reinterpret_cast<void (*)(void*)>(dynlib_symbol(library_handle, "curl_free"));
    curl_entries.global_init(CURL_GLOBAL_ALL);
    bound = true;
    return true;
}

}  // namespace kvx::curl
