// Which existing file the log may write to, how it comes back after a full file system, and
// how long a log that could not be opened stays switched off.
#include "log/log_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "log_test_support.h"

namespace {

using logtest::decipher_log;
using logtest::header;
using logtest::read_file;
using logtest::TempFolder;
using logtest::write_file;

const std::string first_text = "Log file initialized...";

void record(LogSink& sink, const std::string& text) {
    sink.open();
    sink.write(text.data(), text.size());
    sink.close();
}

// A name in a folder others can write to is predictable: a hard link planted there, or an
// empty file another user made there for everyone, must not receive the log.
TEST(LogFileChecks, ExistingFileIsUsedOnlyWhenOursWithOneName) {
    const std::string earlier_log = header() + logtest::openssl_cfb("an earlier record\n", false);
    struct Case {
        const char* name;
        std::function<bool(const TempFolder&, const std::string& path)> plant;  // false: skip
        bool used;
    };
    const Case cases[] = {
        {"our own empty file", [](const TempFolder&, const std::string& path) { write_file(path, ""); return true; },
         true},
        {"hard link to an empty file",
         [](const TempFolder& folder, const std::string& path) {
             write_file(folder / "victim", "");
             return link((folder / "victim").c_str(), path.c_str()) == 0;
         },
         false},
        {"hard link to a log file",
         [&](const TempFolder& folder, const std::string& path) {
             write_file(folder / "victim", earlier_log);
             return link((folder / "victim").c_str(), path.c_str()) == 0;
         },
         false},
        {"another user's empty file, writable by all",
         [](const TempFolder&, const std::string& path) {
             write_file(path, "");
             // Only the superuser can give a file away; elsewhere the case cannot be made.
             return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0 && chmod(path.c_str(), 0666) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder / "x.log.bin";
        if (!c.plant(folder, path)) {
            std::printf("skipped: %s (needs the superuser)\n", c.name);
            continue;
        }
        const std::string before = read_file(path);
        LogSink sink(path);
        EXPECT_EQ(sink.can_write(), c.used);
        record(sink, "the record\n");
        const std::string after = read_file(path);
        if (c.used) {
            const std::string body = decipher_log(after);
            EXPECT_EQ(body.substr(0, first_text.size()), first_text);
            EXPECT_EQ(body.substr(body.size() - 11), "the record\n");
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// Writes beyond this process's file-size limit fail as on a full file system, with EFBIG
// instead of ENOSPC (SIGXFSZ ignored, as kvx ignores it).
class FullFileSystem {
public:
    FullFileSystem() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FullFileSystem() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// A log started while nothing can be written gets its header and start record as soon as
// there is room again, enciphered or in clear text.
TEST(LogFileChecks, HeaderAndStartRecordComeWhenRoomReturns) {
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear text" : "enciphered");
        if (clear) setenv("USE_CLEARTEXT_LOG", kvx::settings::cleartext_log_value, 1);
        TempFolder folder;
        LogSink sink(folder / "x.log.bin");
        {
            FullFileSystem full;
            record(sink, "lost\n");
        }
        record(sink, "kept\n");
        unsetenv("USE_CLEARTEXT_LOG");
        EXPECT_EQ(sink.clear_text(), clear);
        const std::string file = read_file(sink.path());
        ASSERT_GE(file.size(), 16u);
        EXPECT_EQ(file.substr(0, 16), header());
        const std::string body = clear ? file.substr(16) : decipher_log(file);
        EXPECT_EQ(body.substr(0, first_text.size() + 10), first_text + "Process: '");
        EXPECT_EQ(body.substr(body.size() - 5), "kept\n");
        EXPECT_EQ(body.find("lost"), std::string::npos);
    }
}

// A log whose file could not be opened is not tried again within the interval, and comes on
// by itself once its folder exists.
TEST(LogFileChecks, FailedOpenIsRememberedUntilTheInterval) {
    TempFolder folder;
    const std::string sub = folder / "sub";
    LogSink sink(sub + "/x.log.bin", 200);
    EXPECT_FALSE(sink.may_write());
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const auto made = std::chrono::steady_clock::now();
    // Right after the failure the folder is not looked at again.
    EXPECT_FALSE(sink.may_write());
    record(sink, "lost\n");
    EXPECT_NE(access((sub + "/x.log.bin").c_str(), F_OK), 0);
    bool on = false;
    while (!on && std::chrono::steady_clock::now() - made < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        on = sink.may_write();
    }
    ASSERT_TRUE(on);
    EXPECT_GE(std::chrono::steady_clock::now() - made, std::chrono::milliseconds(150));
    record(sink, "kept\n");
    const std::string body = decipher_log(read_file(sink.path()));
    EXPECT_EQ(body.substr(0, first_text.size()), first_text);
    EXPECT_EQ(body.substr(body.size() - 5), "kept\n");
    EXPECT_EQ(body.find("lost"), std::string::npos);
}

}  // namespace
