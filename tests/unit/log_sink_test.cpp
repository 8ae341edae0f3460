#include "log/log_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

using namespace kvx;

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

TEST(LogSink, NewFileIsTheHeaderThenOneCipherStream) {
    TempFolder folder;
    LogSink sink(folder / "x.log.bin");
    record(sink, "first record\n");
    record(sink, "second, longer record that crosses several blocks\n");

    std::string file = read_file(sink.path());
    std::string body = decipher_log(file);
    EXPECT_EQ(body.substr(0, first_text.size() + 10), first_text + "Process: '");
    std::string records = "first record\nsecond, longer record that crosses several blocks\n";
    ASSERT_GT(body.size(), records.size());
    EXPECT_EQ(body.substr(body.size() - records.size()), records);
    EXPECT_EQ(file.find("first record"), std::string::npos) << "the body is enciphered";

    struct stat info {};
    ASSERT_EQ(stat(sink.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A file written earlier, by this process or another, continues at the byte where it ends.
TEST(LogSink, AppendingContinuesTheStreamOfAnyLength) {
    const std::string earlier = "earlier text, enciphered by OpenSSL";
    for (size_t body_length : {0, 4, 8, 13, 16, 21}) {
        SCOPED_TRACE(body_length);
        TempFolder folder;
        std::string start = earlier.substr(0, body_length);
        write_file(folder / "x.log.bin", header() + logtest::openssl_cfb(start, false));
        LogSink sink(folder / "x.log.bin");
        record(sink, "one\n");
        record(sink, "and two\n");
        EXPECT_EQ(decipher_log(read_file(sink.path())), start + "one\nand two\n");
    }
}

// The sink keeps its stream state between records only while the file is the one it left:
// a file replaced or cut in between is read again.
TEST(LogSink, FileChangedBetweenRecordsIsReadAgain) {
    TempFolder folder;
    LogSink sink(folder / "x.log.bin");
    record(sink, "one\n");
    std::string own_body = decipher_log(read_file(sink.path()));

    ASSERT_EQ(truncate(sink.path().c_str(), 16 + 13), 0);
    record(sink, "after the cut\n");
    EXPECT_EQ(decipher_log(read_file(sink.path())), own_body.substr(0, 13) + "after the cut\n");

    // Same length as the file it replaces: only its identity tells them apart.
    const std::string other = "another writer's text here.";
    write_file(folder / "other", header() + logtest::openssl_cfb(other, false));
    ASSERT_EQ(read_file(folder / "other").size(), read_file(sink.path()).size());
    ASSERT_EQ(rename((folder / "other").c_str(), sink.path().c_str()), 0);
    record(sink, "after the swap\n");
    EXPECT_EQ(decipher_log(read_file(sink.path())), other + "after the swap\n");
}

// Shorter than the header: the start of our own header is an interrupted creation and is
// completed; anything else belongs to someone else and is left as it is.
TEST(LogSink, FileShorterThanTheHeader) {
    struct Case {
        const char* name;
        std::string content;
        bool used;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"part of the header", header().substr(0, 7), true},
        {"fifteen header bytes", header().substr(0, 15), true},
        {"foreign bytes", "hello", false},
        {"header bytes then a difference", header().substr(0, 9) + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / "x.log.bin", c.content);
        LogSink sink(folder / "x.log.bin");
        EXPECT_EQ(sink.can_write(), c.used);
        record(sink, "record\n");
        std::string file = read_file(sink.path());
        if (c.used) {
            std::string body = decipher_log(file);
            EXPECT_EQ(body.substr(0, first_text.size()), first_text);
            EXPECT_EQ(body.substr(body.size() - 7), "record\n");
        } else {
            EXPECT_EQ(file, c.content);
        }
    }
}

// A clear-text file is appended as it is, but one that appears only after the first record
// (its folder made later, or the file removed) still starts like every log file.
TEST(LogSink, ClearTextFileMadeLaterStartsWithTheHeader) {
    struct Case {
        const char* name;
        bool folder_first;
        std::function<void(const std::string& folder)> between;
    };
    const Case cases[] = {
        {"folder made after the first record", false, [](const std::string& folder) { mkdir(folder.c_str(), 0700); }},
        {"file removed between records", true,
         [](const std::string& folder) { unlink((folder + "/x.log.bin").c_str()); }},
    };
    setenv("USE_CLEARTEXT_LOG", kvx::settings::cleartext_log_value, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::string sub = folder / "sub";
        if (c.folder_first) mkdir(sub.c_str(), 0700);
        LogSink sink(sub + "/x.log.bin");
        record(sink, "first\n");
        c.between(sub);
        record(sink, "second\n");
        record(sink, "third\n");
        EXPECT_TRUE(sink.clear_text());
        std::string file = read_file(sink.path());
        ASSERT_GE(file.size(), 16u);
        EXPECT_EQ(file.substr(0, 16), header());
        EXPECT_EQ(file.substr(16, first_text.size() + 10), first_text + "Process: '");
        EXPECT_EQ(file.substr(file.size() - 13), "second\nthird\n");
        EXPECT_EQ(file.find("first"), std::string::npos);
    }
    unsetenv("USE_CLEARTEXT_LOG");
}

// A world-writable folder must not let anyone redirect the log: a planted link or FIFO loses
// the record, and nothing waits for a FIFO's reader.
TEST(LogSink, PlantedLinksFifosAndFoldersAreNotUsed) {
    TempFolder folder;
    write_file(folder / "target", "precious");
    ASSERT_EQ(symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
    ASSERT_EQ(symlink((folder / "absent").c_str(), (folder / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder / "dir").c_str(), 0700), 0);
    for (const char* name : {"link", "dangling", "fifo", "dir", "missing-folder/x.log.bin"}) {
        SCOPED_TRACE(name);
        LogSink sink(folder / name);
        EXPECT_FALSE(sink.can_write());
        record(sink, "lost\n");
    }
    EXPECT_EQ(read_file(folder / "target"), "precious");
    EXPECT_NE(access((folder / "absent").c_str(), F_OK), 0);
    EXPECT_NE(access((folder / "missing-folder").c_str(), F_OK), 0);
}

// Each record is written in many small pieces while other threads do the same.
TEST(LogSink, ThreadsNeverInterleaveRecords) {
    TempFolder folder;
    LogSink sink(folder / "x.log.bin");
    constexpr int threads = 8, records = 150;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&sink, t] {
            for (int r = 0; r < records; ++r) {
                char text[64];
                int n = snprintf(text, sizeof text, "<thread %d record %03d abcdefghijklmnop>\n", t, r);
                sink.open();
                for (int i = 0; i < n; ++i) sink.write(text + i, 1);
                sink.close();
            }
        });
    }
    for (auto& worker : workers) worker.join();

    std::string body = decipher_log(read_file(sink.path()));
    size_t start = body.find("<thread ");
    ASSERT_NE(start, std::string::npos);
    std::set<std::string> seen;
    size_t at = start;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = body.substr(at, end - at);
        int t = -1, r = -1;
        char tail[32] = {};
        ASSERT_EQ(sscanf(line.c_str(), "<thread %d record %d %31s", &t, &r, tail), 3) << line;
        char expected[64];
        snprintf(expected, sizeof expected, "<thread %d record %03d abcdefghijklmnop>", t, r);
        EXPECT_EQ(line, expected);
        seen.insert(line);
        at = end + 1;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * records));
}

// The owning thread may open the log again inside a record (a record writer that logs): the
// inner record lands inside the outer one and the outer one is not cut short.
TEST(LogSink, NestedOpenKeepsTheOuterRecord) {
    TempFolder folder;
    LogSink sink(folder / "x.log.bin");
    sink.open();
    sink.write("outer ", 6);
    record(sink, "inner ");
    EXPECT_TRUE(sink.is_open());
    sink.write("end\n", 4);
    sink.close();
    EXPECT_FALSE(sink.is_open());
    std::string body = decipher_log(read_file(sink.path()));
    EXPECT_EQ(body.substr(body.size() - 16), "outer inner end\n");
}

// A name in a folder others can write to is predictable: a hard link planted there, or an
// empty file another user made there for everyone, must not receive the log.
TEST(LogSink, ExistingFileIsUsedOnlyWhenOursWithOneName) {
    const std::string earlier_log = header() + logtest::openssl_cfb("an earlier record\n", false);
    struct Case {
        const char* name;
        std::function<bool(const TempFolder&, const std::string& path)> plant;  // false: skip
        bool used;
    };
    const Case cases[] = {
        {"our own empty file",
         [](const TempFolder&, const std::string& path) {
             write_file(path, "");
             return true;
         },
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
TEST(LogSink, HeaderAndStartRecordComeWhenRoomReturns) {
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
TEST(LogSink, FailedOpenIsRememberedUntilTheInterval) {
    TempFolder folder;
    const std::string sub = folder / "sub";
    // Long enough that a busy machine still asks again within it.
    LogSink sink(sub + "/x.log.bin", 500);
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
    EXPECT_GE(std::chrono::steady_clock::now() - made, std::chrono::milliseconds(400));
    record(sink, "kept\n");
    const std::string body = decipher_log(read_file(sink.path()));
    EXPECT_EQ(body.substr(0, first_text.size()), first_text);
    EXPECT_EQ(body.substr(body.size() - 5), "kept\n");
    EXPECT_EQ(body.find("lost"), std::string::npos);
}

}  // namespace
