#include "libex/curl/libcurl.h"

#include "log/log_printf.h"
#include "services/load_from_own_folder.h"
#include "services/symbol_binder.h"
#include "platform/dynlib.h"
#include "platform/library_search.h"
#include "platform/own_path.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvx::curl {

Entries curl_entries;

namespace {

constexpr const char* own_library = "norvcurl.so";
constexpr const char* system_library = "libcurl.so.4";

// The entry points in the order they are looked up and logged.
Symbol entry_table[] = {
    symbol(&curl_entries.global_init, "curl_global_init"),
    symbol(&curl_entries.easy_init, "curl_easy_init"),
    symbol(&curl_entries.easy_getinfo, "curl_easy_getinfo"),
    symbol(&curl_entries.easy_setopt, "curl_easy_setopt"),
    symbol(&curl_entries.easy_perform, "curl_easy_perform"),
    symbol(&curl_entries.easy_cleanup, "curl_easy_cleanup"),
    symbol(&curl_entries.easy_duphandle, "curl_easy_duphandle"),
    symbol(&curl_entries.escape, "curl_escape"),
    symbol(&curl_entries.unescape, "curl_unescape"),
    symbol(&curl_entries.slist_free_all, "curl_slist_free_all"),
    symbol(&curl_entries.easy_strerror, "curl_easy_strerror"),
    symbol(&curl_entries.slist_append, "curl_slist_append"),
    symbol(&curl_entries.version, "curl_version"),
};

std::vector<const char*> entry_names() {
    std::vector<const char*> names;
    for (const Symbol& entry : entry_table) names.push_back(entry.names[0]);
    return names;
}

LibHandle library_handle = nullptr;
bool bound = false;
// curl_free is not one of the entry points; without it the strings are released with free(),
// which is what libcurl allocates them with unless a program replaced its allocator.
void (*curl_free_entry)(void*) = nullptr;
OptionNext option_next_entry = nullptr;
std::vector<DescribedOption> described;

// Looks for a library already loaded under the name, else loads it, logging both steps.
LibHandle find_or_load(const char* name) {
    log_caller_printf("luaopen_curl", "looking for module handle: %s", name);
    LibHandle handle = dynlib_loaded(name);
    if (handle == nullptr) {
        log_caller_printf("luaopen_curl", "loading module: %s", name);
        handle = dynlib_load(name);
    }
    return handle;
}

}  // namespace

void free_curl_string(char* text) {
    if (curl_free_entry) {
        curl_free_entry(text);
    } else {
        std::free(text);
    }
}

bool libcurl_bound() { return bound; }

const std::vector<DescribedOption>& described_options() { return described; }

Forecast forecast_libcurl() {
    if (bound) return Forecast::bound;
    if (library_handle) return Forecast::bind_now;
    // The load takes the first library it finds, in this order; if that one lacks an entry
    // point, the real load has to tell.
    const std::vector<const char*> names = entry_names();
    std::string path = own_folder() + own_library;
    if (!is_loadable_library(path)) {
        const LibrarySearchPaths paths = loader_search_paths();
        path = find_first_library({own_library, system_library}, paths);
        if (path.empty()) return Forecast::bind_now;
    }
    return library_defines(path, names) ? Forecast::bind_later : Forecast::bind_now;
}

bool bind_libcurl(std::string* failure) {
    log_printf("luaopen_curl()");
    if (library_handle == nullptr) {
        log_caller_printf("luaopen_curl", "loading libcurl");
        library_handle =
            load_library_from_own_folder("luaopen_curl", own_library, OwnFolderLoad([](const std::string& path) {
                                             LibHandle handle = find_or_load(path.c_str());
                                             log_printf("luaopen_curl: handle '%s' %x", path.c_str(), handle);
                                             return handle;
                                         }));
        // Then by name through the loader's search: norvcurl.so, then the system's libcurl.
        const char* name = own_library;
        for (const char* bare : {own_library, system_library}) {
            if (library_handle) break;
            name = bare;
            library_handle = find_or_load(bare);
        }
        log_printf("luaopen_curl: handle '%s': %x", name, library_handle);
        if (library_handle == nullptr) {
            log_printf("luaopen_curl: no curl lib!");
            *failure = "curl: libcurl cannot be loaded";
            return false;
        }
    }

    const size_t missing = bind_symbols(symbols_of(library_handle), entry_table);
    log_printf("luaopen_curl: lib curl entries:");
    for (const Symbol& entry : entry_table) {
        void* address = nullptr;
        std::memcpy(&address, entry.slot, sizeof address);
        log_printf((std::string(entry.names[0]) + ": %x").c_str(), address);
        if (address == nullptr && failure->empty())
            *failure = std::string("curl: libcurl lacks the entry point ") + entry.names[0];
    }
    if (missing > 0) {
        log_printf("luaopen_curl: at least a curl entry point was undefined");
        return false;
    }
    failure->clear();
    Symbol optional_entries[] = {optional_symbol(&curl_free_entry, "curl_free"),
                                 optional_symbol(&option_next_entry, "curl_easy_option_next")};
    bind_symbols(symbols_of(library_handle), optional_entries);
    if (!bound) described = read_described_options(option_next_entry);
    curl_entries.global_init(CURL_GLOBAL_ALL);
    bound = true;
    return true;
}

}  // namespace kvx::curl
