// libcurl reached at run time: the process-wide table of its entry points, and the load that
// fills it. kvx does not link libcurl; it takes norvcurl.so from its own folder, then
// norvcurl.so by name, then the system's libcurl.so.4.
#pragma once
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION  // the option set is 7.19.4's, names libcurl now marks old
#include <curl/curl.h>

#include <string>
#include <vector>

#include "libex/curl/described_options.h"

namespace kvx::curl {

struct Entries {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    void (*easy_cleanup)(CURL* handle);
    CURL* (*easy_duphandle)(CURL* handle);
    char* (*escape)(const char* text, int length);
    char* (*unescape)(const char* text, int length);
    void (*slist_free_all)(curl_slist* list);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    char* (*version)();
};

// Filled by every bind, read by every operation once a bind succeeded.
extern Entries curl_entries;

// Releases a string that curl_escape or curl_unescape returned.
void free_curl_string(char* text);

// Binding costs a load of libcurl and its thirty-odd dependencies, more than a whole kvx start,
// so the library open only forecasts whether a usable libcurl exists and the bind happens when
// a script first uses curl.
enum class Forecast { bound, bind_later, bind_now };
// bound: a bind already succeeded in this process. bind_later: a library defining every entry
// point sits where the load will look. bind_now: nothing was found, which
// the real load must confirm (the loader may know places the forecast does not), or libcurl
// is loaded already and binding costs nothing.
Forecast forecast_libcurl();
bool libcurl_bound();

// Loads libcurl (once per process), looks up the entry points, initialises libcurl, writing
// the open's log lines. Returns true when every entry point is there; otherwise false with
// *failure saying why in a script's words.
bool bind_libcurl(std::string* failure);

// What the bound libcurl describes of its options: empty before the bind, and for a libcurl
// older than 7.73.
const std::vector<DescribedOption>& described_options();

}  // namespace kvx::curl
