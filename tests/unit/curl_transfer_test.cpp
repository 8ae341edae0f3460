// The transfer core over the libcurl stand-in of the tests, which reads what it is handed as
// libcurl would and reads again at each transfer what libcurl keeps without copying: a list,
// text or buffer let go too early is a sanitizer report, and a wrong one a failed check.
#include "libex/curl/transfer.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kvx::curl;

// Binds the process-wide entry points to the stand-in for the test, and gives them back after.
class CurlTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = curl_entries;
        library_ = dlopen(KVX_CURL_EASY_STANDIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        bind(&curl_entries.global_init, "curl_global_init");
        bind(&curl_entries.easy_init, "curl_easy_init");
        bind(&curl_entries.easy_getinfo, "curl_easy_getinfo");
        bind(&curl_entries.easy_setopt, "curl_easy_setopt");
        bind(&curl_entries.easy_perform, "curl_easy_perform");
        bind(&curl_entries.easy_cleanup, "curl_easy_cleanup");
        bind(&curl_entries.easy_duphandle, "curl_easy_duphandle");
        bind(&curl_entries.escape, "curl_escape");
        bind(&curl_entries.unescape, "curl_unescape");
        bind(&curl_entries.slist_free_all, "curl_slist_free_all");
        bind(&curl_entries.easy_strerror, "curl_easy_strerror");
        bind(&curl_entries.slist_append, "curl_slist_append");
        bind(&curl_entries.version, "curl_version");
    }
    void TearDown() override {
        curl_entries = saved_;
        if (library_) dlclose(library_);
    }
    template <typename F> void bind(F* slot, const char* name) {
        void* address = dlsym(library_, name);
        ASSERT_NE(address, nullptr) << name;
        *slot = reinterpret_cast<F>(address);
    }
    // What the stand-in last took of a text or blob option (libcurl's copy); none when dropped.
    std::optional<std::string> last_set(const char* probe) {
        auto read = reinterpret_cast<long (*)(const char**)>(dlsym(library_, probe));
        const char* value = nullptr;
        const long length = read(&value);
        return length < 0 ? std::optional<std::string>() : std::string(value, static_cast<size_t>(length));
    }

private:
    Entries saved_{};
    void* library_ = nullptr;
};

// Records what the stand-in's transfer calls back, and can act from inside it.
struct Recorder : Callbacks {
    std::vector<std::string> calls;
    size_t answer = 5;  // what write and header return ("hello" is five bytes)
    std::function<void()> inside;
    size_t deliver(CallbackKind kind, const char* bytes, size_t size) override {
        calls.push_back((kind == CallbackKind::write ? "write " : "header ") + std::string(bytes, size));
        if (inside) inside();
        return answer;
    }
    size_t upload(char*, size_t) override {
        calls.push_back("read");
        return 0;
    }
    int progress(double, double, double, double) override { return 0; }
    curlioerr ioctl(int) override { return CURLIOE_OK; }
};

constexpr long url = CURLOPT_URL;
constexpr long headers = CURLOPT_HTTPHEADER;

TEST_F(CurlTransfer, ListsAndPostTextLiveWhileLibcurlHoldsThem) {
    Transfer t;
    ASSERT_TRUE(t.open(std::make_shared<Recorder>()));
    {
        std::vector<std::string> texts = {"A: 1", "B: 2"};
        ASSERT_EQ(t.set_list(headers, texts).code, CURLE_OK);
        std::string post = "a=1&b=2";
        ASSERT_EQ(t.set_post_text(post).code, CURLE_OK);
    }  // the caller's texts are gone: the stand-in reads the list and the post text again
    EXPECT_EQ(t.perform().code, CURLE_OK);
    // Replaced list and text: the old ones go only once libcurl took the new ones.
    EXPECT_EQ(t.set_list(headers, {"C: 3"}).code, CURLE_OK);
    EXPECT_EQ(t.set_text(CURLOPT_POSTFIELDS, std::string("x=1")).code, CURLE_OK);
    EXPECT_EQ(t.perform().code, CURLE_OK);
    // A list libcurl refuses never reached it; the one it holds stays alive.
    EXPECT_EQ(t.set_list(-68615, {"refused"}).code, CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(t.perform().code, CURLE_OK);
}

TEST_F(CurlTransfer, APostSizeBeyondTheTextIsRefusedBeforeTheTransfer) {
    Transfer t;
    ASSERT_TRUE(t.open(std::make_shared<Recorder>()));
    const struct {
        const char* text;
        long size;
        CURLcode code;
    } cases[] = {
        {"abc", 3, CURLE_OK},
        {"abc", 4, CURLE_BAD_FUNCTION_ARGUMENT},
        {"abc", -1, CURLE_OK},  // libcurl measures the text itself
        {"", 0, CURLE_OK},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(t.set_post_text(std::string(c.text)).code, CURLE_OK);
        ASSERT_EQ(t.set_number(CURLOPT_POSTFIELDSIZE, c.size).code, CURLE_OK);
        EXPECT_EQ(t.perform().code, c.code) << c.text << " " << c.size;
    }
    // The large form counts as well.
    ASSERT_EQ(t.set_large_number(CURLOPT_POSTFIELDSIZE_LARGE, 10).code, CURLE_OK);
    EXPECT_EQ(t.perform().code, CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST_F(CurlTransfer, ACopyKeepsWhatItsHandleUsesAfterItsSourceCloses) {
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> watched = recorder;
    auto source = std::make_unique<Transfer>();
    ASSERT_TRUE(source->open(recorder));
    ASSERT_EQ(source->set_list(headers, {"X-Source: 1"}).code, CURLE_OK);
    ASSERT_EQ(source->set_post_text(std::string("from source")).code, CURLE_OK);
    ASSERT_EQ(source->install_callback(CallbackKind::write).code, CURLE_OK);
    Transfer copy;
    bool opened = false;
    ASSERT_EQ(copy.copy_of(*source, std::make_shared<Recorder>(), &opened).code, CURLE_OK);
    ASSERT_TRUE(opened);
    recorder.reset();
    source.reset();  // closed and destroyed
    EXPECT_FALSE(watched.expired()) << "the copy's handle still calls the source's callbacks";
    EXPECT_EQ(copy.perform().code, CURLE_OK);
    EXPECT_EQ(watched.lock()->calls, std::vector<std::string>{"write hello"});
    EXPECT_TRUE(copy.close());
    EXPECT_TRUE(watched.expired());

    // A closed source gives a closed copy.
    Transfer closed, from_closed;
    ASSERT_EQ(from_closed.copy_of(closed, std::make_shared<Recorder>(), &opened).code, CURLE_OK);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(from_closed.is_open());
}

TEST_F(CurlTransfer, NothingChangesOrClosesATransferFromInsideItself) {
    auto recorder = std::make_shared<Recorder>();
    Transfer t, other;
    ASSERT_TRUE(t.open(recorder));
    ASSERT_TRUE(other.open(std::make_shared<Recorder>()));
    ASSERT_EQ(t.install_callback(CallbackKind::write).code, CURLE_OK);
    std::vector<bool> refused;
    bool closed = true, copied = true;
    recorder->inside = [&] {
        refused.push_back(t.set_number(CURLOPT_PORT, 1).refused);
        refused.push_back(t.set_text(url, std::string("x")).refused);
        refused.push_back(t.set_list(headers, {"A: 1"}).refused);
        refused.push_back(t.set_post_text(std::string("x")).refused);
        refused.push_back(t.install_callback(CallbackKind::read).refused);
        refused.push_back(t.perform().refused);
        closed = t.close();
        Transfer copy;
        bool opened = false;
        copied = !copy.copy_of(t, std::make_shared<Recorder>(), &opened).refused;
        // another transfer is fine
        refused.push_back(other.set_text(url, std::string("y")).refused);
    };
    EXPECT_EQ(t.perform().code, CURLE_OK);
    EXPECT_EQ(refused, (std::vector<bool>{true, true, true, true, true, true, false}));
    EXPECT_FALSE(closed);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(t.is_open());
    EXPECT_EQ(t.set_number(CURLOPT_PORT, 1).code, CURLE_OK);  // after the transfer, changes go through
}

TEST_F(CurlTransfer, FailureTextsAreTheHandlesOwn) {
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = 0;
    auto source = std::make_unique<Transfer>();
    ASSERT_TRUE(source->open(recorder));
    ASSERT_EQ(source->install_callback(CallbackKind::write).code, CURLE_OK);
    EXPECT_EQ(source->perform().code, CURLE_WRITE_ERROR);
    EXPECT_EQ(source->failure_text(CURLE_WRITE_ERROR), "stand-in: write refused");
    Transfer copy;
    bool opened = false;
    ASSERT_EQ(copy.copy_of(*source, std::make_shared<Recorder>(), &opened).code, CURLE_OK);
    source.reset();  // its buffer is gone: the copy writes into its own
    EXPECT_EQ(copy.perform().code, CURLE_WRITE_ERROR);
    EXPECT_EQ(copy.failure_text(CURLE_WRITE_ERROR), "stand-in: write refused");
    // A failure libcurl wrote nothing for: the code's text, not an earlier failure's.
    ASSERT_EQ(copy.set_post_text(std::string("ab")).code, CURLE_OK);
    ASSERT_EQ(copy.set_number(CURLOPT_POSTFIELDSIZE, 3).code, CURLE_OK);
    EXPECT_EQ(copy.perform().code, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(copy.failure_text(CURLE_BAD_FUNCTION_ARGUMENT), "stand-in error");
}

TEST_F(CurlTransfer, CallbackDataReachesLibcurlOnlyOnceTheKindCallsUs) {
    auto recorder = std::make_shared<Recorder>();
    Transfer t;
    ASSERT_TRUE(t.open(recorder));
    // Before the function: libcurl's own handler would take our object for a C stream.
    EXPECT_EQ(t.set_callback_data(CallbackKind::write).code, CURLE_OK);
    EXPECT_EQ(t.perform().code, CURLE_OK);
    EXPECT_TRUE(recorder->calls.empty());
    ASSERT_EQ(t.install_callback(CallbackKind::header).code, CURLE_OK);
    ASSERT_EQ(t.install_callback(CallbackKind::write).code, CURLE_OK);
    ASSERT_EQ(t.install_callback(CallbackKind::read).code, CURLE_OK);
    EXPECT_EQ(t.set_callback_data(CallbackKind::write).code, CURLE_OK);
    EXPECT_EQ(t.perform().code, CURLE_OK);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"read", "header hello", "write hello"}));
}

TEST_F(CurlTransfer, BlobsAndTextsAreHandedOverAndNullDropsThem) {
    Transfer t;
    ASSERT_TRUE(t.open(std::make_shared<Recorder>()));
    const std::string bytes("a\0b", 3);
    EXPECT_EQ(t.set_blob(CURLOPT_CAINFO_BLOB, bytes).code, CURLE_OK);
    EXPECT_EQ(last_set("curl_standin_last_blob"), bytes);
    EXPECT_EQ(t.set_blob(CURLOPT_CAINFO_BLOB, std::nullopt).code, CURLE_OK);
    EXPECT_EQ(last_set("curl_standin_last_blob"), std::nullopt);
    EXPECT_EQ(t.set_text(CURLOPT_PINNEDPUBLICKEY, std::string("sha256//x")).code, CURLE_OK);
    EXPECT_EQ(last_set("curl_standin_last_text"), "sha256//x");
    EXPECT_EQ(t.set_text(CURLOPT_PINNEDPUBLICKEY, std::nullopt).code, CURLE_OK);
    EXPECT_EQ(last_set("curl_standin_last_text"), std::nullopt);
    EXPECT_EQ(t.set_text(-3335, std::string("x")).code, CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(t.perform().code, CURLE_OK);
    long status = 0;
    EXPECT_EQ(t.info(CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(t.close());
    EXPECT_FALSE(t.is_open());
    EXPECT_TRUE(t.close());  // a second close does nothing
}

}  // namespace
