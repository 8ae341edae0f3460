#include "libex/curl/transfer.h"

#include <cstring>

namespace kvx::curl {
namespace {

const Entries& api() { return curl_entries; }

CURLoption as_option(long number) { return static_cast<CURLoption>(number); }

// libcurl's own 16 KiB made a bulk download cost a receive per 16 KiB; eight times that
// costs a fraction of it (the write function still gets at most 16 KiB a call).
constexpr long receive_buffer = 128 * 1024;

struct ListFree {
    void operator()(curl_slist* list) const { api().slist_free_all(list); }
};

Callbacks& target(void* data) { return *static_cast<Callbacks*>(data); }

size_t write_callback(char* bytes, size_t size, size_t count, void* data) noexcept {
    return target(data).deliver(CallbackKind::write, bytes, size * count);
}

size_t header_callback(char* bytes, size_t size, size_t count, void* data) noexcept {
    return target(data).deliver(CallbackKind::header, bytes, size * count);
}

size_t read_callback(char* buffer, size_t size, size_t count, void* data) noexcept {
    return target(data).upload(buffer, size * count);
}

int progress_callback(void* data, double download_total, double downloaded, double upload_total,
                      double uploaded) noexcept {
    return target(data).progress(download_total, downloaded, upload_total, uploaded);
}

curlioerr ioctl_callback(CURL*, int command, void* data) noexcept { return target(data).ioctl(command); }

void* callback_function(CallbackKind kind) {
    switch (kind) {
    case CallbackKind::write:
        return reinterpret_cast<void*>(write_callback);
    case CallbackKind::read:
        return reinterpret_cast<void*>(read_callback);
    case CallbackKind::progress:
        return reinterpret_cast<void*>(progress_callback);
    case CallbackKind::header:
        return reinterpret_cast<void*>(header_callback);
    case CallbackKind::ioctl:
        return reinterpret_cast<void*>(ioctl_callback);
    }
    return nullptr;
}

constexpr Change refused{CURLE_OK, true};

}  // namespace

// A copy made by libcurl would otherwise write its failures into its source's buffer.
void Transfer::take_error_buffer() { api().easy_setopt(handle_, CURLOPT_ERRORBUFFER, errors_.data()); }

bool Transfer::open(std::shared_ptr<Callbacks> callbacks) {
    callbacks_ = std::move(callbacks);
    handle_ = api().easy_init();
    if (handle_ == nullptr) return false;
    take_error_buffer();
    // An older libcurl that cannot take this much keeps its own size.
    api().easy_setopt(handle_, CURLOPT_BUFFERSIZE, receive_buffer);
    return true;
}

Change Transfer::copy_of(const Transfer& source, std::shared_ptr<Callbacks> callbacks, bool* opened) {
    *opened = false;
    if (source.running()) return refused;
    callbacks_ = std::move(callbacks);
    if (source.handle_ == nullptr) return {};
    inherited_ = source.inherited_;
    for (const auto& entry : source.lists_) inherited_.push_back(entry.second);
    if (source.post_text_) inherited_.push_back(source.post_text_);
    if (source.callbacks_) inherited_.push_back(source.callbacks_);
    post_text_ = source.post_text_;
    post_size_ = source.post_size_;
    handle_ = api().easy_duphandle(source.handle_);
    if (handle_ == nullptr) {
        close();
        return {};
    }
    take_error_buffer();
    *opened = true;
    return {};
}

Change Transfer::set_number(long option, long value) {
    if (running()) return refused;
    const CURLcode code = api().easy_setopt(handle_, as_option(option), value);
    // Only a size libcurl took counts: a refused one leaves libcurl with the old size.
    if (option == CURLOPT_POSTFIELDSIZE && code == CURLE_OK) post_size_ = value;
    return {code};
}

Change Transfer::set_large_number(long option, curl_off_t value) {
    if (running()) return refused;
    const CURLcode code = api().easy_setopt(handle_, as_option(option), value);
    if (option == CURLOPT_POSTFIELDSIZE_LARGE && code == CURLE_OK) post_size_ = value;
    return {code};
}

Change Transfer::set_text(long option, std::optional<std::string_view> text) {
    if (running()) return refused;
    if (option == CURLOPT_POSTFIELDS) return set_post_text(text);
    const std::string copy = text ? std::string(*text) : std::string();
    return {api().easy_setopt(handle_, as_option(option), text ? copy.c_str() : nullptr)};
}

Change Transfer::set_post_text(std::optional<std::string_view> text) {
    if (running()) return refused;
    std::shared_ptr<const std::string> kept;
    if (text) kept = std::make_shared<const std::string>(*text);
    const CURLcode code = api().easy_setopt(handle_, CURLOPT_POSTFIELDS, kept ? kept->c_str() : nullptr);
    if (code == CURLE_OK) post_text_ = std::move(kept);  // the old text is free only now
    return {code};
}

Change Transfer::set_list(long option, const std::vector<std::string>& texts) {
    if (running()) return refused;
    std::unique_ptr<curl_slist, ListFree> built;
    for (const std::string& text : texts) {
        curl_slist* longer = api().slist_append(built.get(), text.c_str());
        if (longer == nullptr) return {CURLE_OUT_OF_MEMORY};  // the list so far is freed
        built.release();
        built.reset(longer);
    }
    curl_slist* raw = built.get();
    std::shared_ptr<curl_slist> list(std::move(built));
    // The place for the list is made first: once libcurl holds the list, nothing may fail
    // before it is kept, or the list would be freed under libcurl.
    std::shared_ptr<curl_slist>& held = lists_[option];
    const CURLcode code = api().easy_setopt(handle_, as_option(option), raw);
    // A refused list never reached libcurl, which keeps the one it had: that one must live on.
    if (code == CURLE_OK) held = std::move(list);
    return {code};
}

Change Transfer::set_blob(long option, std::optional<std::string_view> bytes) {
    if (running()) return refused;
    curl_blob blob{const_cast<char*>(bytes ? bytes->data() : nullptr), bytes ? bytes->size() : 0, CURL_BLOB_COPY};
    return {api().easy_setopt(handle_, as_option(option), bytes ? &blob : nullptr)};
}

Change Transfer::install_callback(CallbackKind kind) {
    if (running()) return refused;
    void* data = callbacks_.get();
    CURLcode code = api().easy_setopt(handle_, as_option(data_option(kind)), data);
    if (code != CURLE_OK) return {code};
    code = api().easy_setopt(handle_, as_option(function_option(kind)), callback_function(kind));
    if (code == CURLE_OK) installed_[static_cast<int>(kind)] = true;
    return {code};
}

Change Transfer::set_callback_data(CallbackKind kind) {
    if (running()) return refused;
    if (!installed_[static_cast<int>(kind)]) return {};
    return {api().easy_setopt(handle_, as_option(data_option(kind)), static_cast<void*>(callbacks_.get()))};
}

// A post size beyond the text that libcurl holds would make it read past that text.
bool Transfer::post_size_fits() const {
    return !post_text_ || post_size_ < 0 || static_cast<unsigned long long>(post_size_) <= post_text_->size();
}

Change Transfer::perform() {
    if (running()) return refused;
    errors_[0] = '\0';
    if (!post_size_fits()) return {CURLE_BAD_FUNCTION_ARGUMENT};
    struct Running {
        int& count;
        explicit Running(int& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(running_);
    return {api().easy_perform(handle_)};
}

std::string Transfer::failure_text(CURLcode code) const {
    if (errors_[0] != '\0') return std::string(errors_.data(), strnlen(errors_.data(), errors_.size()));
    const char* text = api().easy_strerror(code);
    return text ? text : "";
}

bool Transfer::close() {
    if (running()) return false;
    if (handle_) api().easy_cleanup(handle_);
    handle_ = nullptr;
    lists_.clear();
    post_text_.reset();
    inherited_.clear();
    callbacks_.reset();
    for (bool& installed : installed_) installed = false;
    return true;
}

}  // namespace kvx::curl
