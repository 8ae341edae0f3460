// One libcurl easy handle and everything libcurl holds of it without copying: the string
// lists, the post text, the error buffer and the object its callbacks are called with. The
// rules that keep those alive are here, away from any script:
//   - a copy (curl_easy_duphandle) starts with its source's lists, text and callbacks, so it
//     keeps them alive for as long as its handle may use them, whatever becomes of the source;
//   - a list or text is let go only once libcurl took its replacement;
//   - while a transfer runs, nothing may change or close it from inside its own callbacks;
//   - the handle is cleaned up before anything it points at is freed.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libex/curl/constants.h"
#include "libex/curl/libcurl.h"

namespace kvx::curl {

// What stands behind the callbacks of a transfer (the script functions, in the binding).
// libcurl calls these from inside perform.
class Callbacks {
public:
    virtual ~Callbacks() = default;
    // write and header: the bytes received; the count taken (anything else stops the transfer).
    virtual size_t deliver(CallbackKind kind, const char* bytes, size_t size) = 0;
    // read: at most size bytes into buffer; their count, 0 at the end, or CURL_READFUNC_ABORT.
    virtual size_t upload(char* buffer, size_t size) = 0;
    // non-zero stops the transfer
    virtual int progress(double download_total, double downloaded, double upload_total, double uploaded) = 0;
    virtual curlioerr ioctl(int command) = 0;
};

// A change's outcome: libcurl's answer, or refused without reaching libcurl because the
// transfer is running and the change comes from inside it.
struct Change {
    CURLcode code = CURLE_OK;
    bool refused = false;
};

class Transfer {
public:
    // A new object is closed until open or copy_of gives it a handle.
    Transfer() = default;
    ~Transfer() { close(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // A new handle whose callbacks will be callbacks'. False when libcurl made none.
    bool open(std::shared_ptr<Callbacks> callbacks);
    // A copy of source's handle with every option it holds. Refused while source runs; false
    // (and closed) when source is closed or libcurl made no copy.
    Change copy_of(const Transfer& source, std::shared_ptr<Callbacks> callbacks, bool* opened);

    bool is_open() const { return handle_ != nullptr; }
    bool running() const { return running_ > 0; }

    Change set_number(long option, long value);
    Change set_large_number(long option, curl_off_t value);
    // A text libcurl copies; nullopt hands it null, which drops the option's setting.
    Change set_text(long option, std::optional<std::string_view> text);
    // The post text, which libcurl does not copy: kept here while libcurl holds it.
    Change set_post_text(std::optional<std::string_view> text);
    // A string list of the texts, kept here while libcurl holds it.
    Change set_list(long option, const std::vector<std::string>& texts);
    // Bytes libcurl copies (CURL_BLOB_COPY); nullopt drops the option's setting.
    Change set_blob(long option, std::optional<std::string_view> bytes);
    // Makes the handle call our callbacks of this kind (the function option and its data).
    Change install_callback(CallbackKind kind);
    // A callback's data option: libcurl's own handler would take our object for a C stream,
    // so the option reaches libcurl only once the kind calls our callbacks.
    Change set_callback_data(CallbackKind kind);

    // Runs the transfer; CURLE_BAD_FUNCTION_ARGUMENT without running it when the post size
    // libcurl holds passes the end of the post text. refused when called from inside itself.
    Change perform();
    // The text of a failure of the last perform: libcurl's own words when it wrote them down
    // ("The requested URL returned error: 404"), else the code's text.
    std::string failure_text(CURLcode code) const;

    template <typename T> CURLcode info(CURLINFO info, T* value) const {
        return curl_entries.easy_getinfo(handle_, info, value);
    }

    // Cleans up the handle, then lets go of everything it held. False (nothing done) while
    // the transfer runs: a callback cannot close its own transfer.
    bool close();

private:
    bool post_size_fits() const;
    void take_error_buffer();

    CURL* handle_ = nullptr;
    std::shared_ptr<Callbacks> callbacks_;
    bool installed_[callback_kind_count] = {};
    std::map<long, std::shared_ptr<curl_slist>> lists_;
    std::shared_ptr<const std::string> post_text_;
    long long post_size_ = -1;  // as libcurl holds it; -1: the text's own length
    // What the handle may still use of the objects it was copied from.
    std::vector<std::shared_ptr<const void>> inherited_;
    int running_ = 0;
    std::array<char, CURL_ERROR_SIZE> errors_{};
};

}  // namespace kvx::curl
