// The record writers through the process's own log, located by TEMP like any run's.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "log/log_printf.h"
#include "log/log_sink.h"
#include "libex/libraries.h"
#include "log/sm_log.h"
#include "log_test_support.h"

using namespace kvx;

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
        {"log_caller_printf takes the name as it is", [] { log_caller_printf("op%d", "rc %d", 7); }, "op%d(): rc 7\n"},
        {"sm_log_printf", [] { sm_log_printf("x=%d %s\n", 5, "y"); }, "x=5 y\n"},
        {"sm_log_printf adds no line end", [] { sm_log_printf("%02X", 10); }, "0A"},
        {"sm_log_printf beyond 16383 characters is whole", [&] { sm_log_printf("%s", long_text.c_str()); }, long_text},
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

// Address space the process maps now, in bytes.
size_t mapped_bytes() {
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (fscanf(statm, "%lu", &pages) != 1) pages = 0;
        fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs write in a child whose address space may grow by only headroom bytes, then logs from
// another thread there. Exit status: 0 when write wrote without raising and the log was free again,
// 2 when write raised; killed by the alarm when the log stayed locked.
int in_tight_child(const std::function<void()>& write, size_t headroom) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        malloc_trim(0);  // free heap would serve allocations without growing the address space
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = mapped_bytes() + headroom;
        int status = 0;
        try {
            setrlimit(RLIMIT_AS, &tight);
            write();
        } catch (const std::exception&) {
            status = 2;
        }
        setrlimit(RLIMIT_AS, &saved);
        std::thread([] { log_printf("after"); }).join();
        _exit(status);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A record larger than the memory still free is written whole, and the log is never left
// locked by a record that ran out of memory.
TEST(LogRecords, LargeRecordsNeedNoMemoryWhileTheLogIsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts instead of failing an allocation";
#endif
    const std::string sixteen_mib(16u << 20, 'a');
    const std::string eight_mib(8u << 20, 'b');
    // Built without freeing a large block: a freed block would stay with the parent as free
    // memory that the children could use without growing their address space.
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        out.reserve(size);
        for (std::string_view part : parts) out += part;
        return out;
    };
    // log.output of two values whose joined text ends exactly where its buffer does.
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    lua_State* L = state.get();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_log);
    lua_call(L, 0, 0);
    lua_getglobal(L, "log");
    lua_getfield(L, -1, "output");
    lua_pushlstring(L, eight_mib.data(), eight_mib.size());
    lua_pushlstring(L, eight_mib.data(), eight_mib.size() - 2);
    struct Case {
        const char* name;
        std::function<void()> write;
        size_t headroom;
        std::string body;
    };
    const Case cases[] = {
        {"log_printf", [&] { log_printf("%p", sixteen_mib.data(), sixteen_mib.size()); }, 8u << 20,
         join({"\"", sixteen_mib, "\""})},
        {"log.output",
         [&] {
             if (lua_pcall(L, 2, 0, 0) != 0) throw std::runtime_error(lua_tostring(L, -1));
         },
         32u << 20, join({eight_mib, "\t", std::string_view(eight_mib).substr(2)})},
    };
    // The parent allocates nothing between the children, so that no free memory of its own
    // serves their allocations.
    int status[2] = {-1, -1};
    std::string added = written_by([&] {
        for (int i = 0; i < 2; ++i) status[i] = in_tight_child(cases[i].write, cases[i].headroom);
    });
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(status[i], 0);
        for (const std::string& body : {cases[i].body, std::string("after")}) {
            long long thread = 0, ms = 0;
            size_t prefix = parse_prefix(added.substr(at, 64), &thread, &ms);
            ASSERT_GT(prefix, 0u);
            size_t end = added.find('\n', at + prefix);
            ASSERT_NE(end, std::string::npos);
            EXPECT_TRUE(added.compare(at + prefix, end - at - prefix, body) == 0) << body.substr(0, 8);
            at = end + 1;
        }
    }
    EXPECT_EQ(at, added.size());
}

}  // namespace
