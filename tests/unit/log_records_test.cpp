// The record writers through the process's own log, located by TEMP like any run's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log/log_printf.h"
#include "log/log_sink.h"
#include "log/sm_log.h"
#include "log_test_support.h"

namespace {

// Set before any test runs, so that every record this binary writes goes to a folder of
// its own and never to a developer's real log folder.
class ProcessLogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = new logtest::TempFolder();
        mkdir((*folder_ / "nvlog").c_str(), 0700);
        setenv("TEMP", folder_->path().c_str(), 1);
        unsetenv("LOCALAPPDATA");
        unsetenv("USE_CLEARTEXT_LOG");
    }
    void TearDown() override { delete folder_; }
    static std::string nvlog() { return *folder_ / "nvlog"; }

private:
    static logtest::TempFolder* folder_;
};
logtest::TempFolder* ProcessLogFolder::folder_ = nullptr;
const auto* const registered = ::testing::AddGlobalTestEnvironment(new ProcessLogFolder);

std::string process_log_text() {
    if (!log_can_write()) return {};
    return logtest::decipher_log(logtest::read_file(LogSink::process().path()));
}

// "[" at least 4 digits "," at least 8 digits "] "; returns the prefix length, 0 when the
// text does not start with one.
size_t parse_prefix(const std::string& text, long long* thread, long long* ms) {
    size_t at = 0;
    auto number = [&](size_t min_digits, char end, long long* value) {
        size_t start = at;
        *value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') *value = *value * 10 + (text[at++] - '0');
        return at - start >= min_digits && at < text.size() && text[at++] == end;
    };
    if (text.empty() || text[at++] != '[') return 0;
    if (!number(4, ',', thread) || !number(8, ']', ms)) return 0;
    return at < text.size() && text[at++] == ' ' ? at : 0;
}

// What one call added to the process's log.
std::string written_by(const std::function<void()>& write) {
    std::string before = process_log_text();
    write();
    std::string after = process_log_text();
    EXPECT_EQ(after.substr(0, before.size()), before);
    return after.substr(before.size());
}

TEST(LogRecords, ProcessLogLivesInTheChosenFolder) {
    ASSERT_TRUE(log_can_write());
    EXPECT_EQ(LogSink::process().path().rfind(ProcessLogFolder::nvlog() + "/", 0), 0u) << LogSink::process().path();
}

TEST(LogRecords, EachWriterAddsOneRecordWithThePrefix) {
    const unsigned char hex_bytes[] = {0x00, 0xAB, 0x10};
    const std::string long_text(20000, 'a');
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string body;  // after the prefix; empty: nothing at all is written
    };
    const Case cases[] = {
        {"log_printf", [] { log_printf("rec %d %s", 5, "x"); }, "rec 5 \"x\"\n"},
        {"log_printf without arguments", [] { log_printf("plain"); }, "plain\n"},
        {"sm_log_printf", [] { sm_log_printf("x=%d %s\n", 5, "y"); }, "x=5 y\n"},
        {"sm_log_printf adds no line end", [] { sm_log_printf("%02X", 10); }, "0A"},
        {"sm_log_printf beyond 16383 characters is whole", [&] { sm_log_printf("%s", long_text.c_str()); },
         long_text},
        {"sm_log_printf of an empty text", [] { sm_log_printf("%s", ""); }, ""},
        {"sm_log_hex", [&] { sm_log_hex(hex_bytes, sizeof hex_bytes); }, "00 AB 10 "},
        {"sm_log_hex of nothing", [&] { sm_log_hex(hex_bytes, 0); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string added = written_by(c.write);
        if (c.body.empty()) {
            EXPECT_EQ(added, "");
            continue;
        }
        long long thread = 0, ms = 0;
        size_t prefix = parse_prefix(added, &thread, &ms);
        ASSERT_GT(prefix, 0u) << added.substr(0, 40);
        EXPECT_EQ(thread, gettid());
        EXPECT_LT(ms, 3600 * 1000);
        EXPECT_EQ(added.substr(prefix), c.body);
    }
}

}  // namespace
