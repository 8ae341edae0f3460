// The safe file layer: links and FIFOs refused, whole reads and writes, atomic replacement.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/unit/log_test_support.h"

using namespace kvx;

namespace {

TEST(Files, SafeOpenRefusesLinksAndNeverWaitsForAFifo) {
    logtest::TempFolder folder;
    logtest::write_file(folder / "target", "x");
    ASSERT_EQ(symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);

    int error = 0;
    EXPECT_FALSE(open_safely(folder / "link", SafeOpen{}, &error).is_open());
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(open_safely(folder / "missing", SafeOpen{}, &error).is_open());
    EXPECT_EQ(error, ENOENT);
    // A FIFO with no writer opens at once for reading; it is not a regular file.
    FileHandle fifo = open_safely(folder / "fifo", SafeOpen{});
    FileInfo info;
    ASSERT_TRUE(fifo.is_open());
    ASSERT_TRUE(file_info(fifo.fd(), &info));
    EXPECT_FALSE(info.regular);

    SafeOpen create;
    create.mode = OpenMode::WriteOnly;
    create.create_new = true;
    EXPECT_FALSE(open_safely(folder / "target", create, &error).is_open());
    EXPECT_EQ(error, EEXIST);
    FileHandle made = open_safely(folder / "new", create);
    ASSERT_TRUE(made.is_open());
    ASSERT_TRUE(write_all(made.fd(), "abc", 3));
    ASSERT_TRUE(file_info(made.fd(), &info));
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.mode, 0600u & ~static_cast<uint32_t>(umask(umask(0))));
    EXPECT_EQ(info.owner, effective_user());
    EXPECT_EQ(info.links, 1u);
}

TEST(Files, ReadsWholeFilesAndStreams) {
    logtest::TempFolder folder;
    const std::string data(200000, 'k');
    logtest::write_file(folder / "f", data);
    FileHandle file = open_for_reading(folder / "f");
    char piece[5];
    ASSERT_TRUE(read_all_at(file.fd(), piece, 5, 199995));
    EXPECT_FALSE(read_all_at(file.fd(), piece, 5, 199996));  // runs past the end
    std::vector<char> all;
    ASSERT_TRUE(read_to_end(file.fd(), &all));
    EXPECT_EQ(std::string(all.begin(), all.end()), data);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_TRUE(write_all(pipe_ends[1], "stream", 6));
    close(pipe_ends[1]);
    std::vector<char> streamed;
    ASSERT_TRUE(read_to_end(pipe_ends[0], &streamed));
    close(pipe_ends[0]);
    EXPECT_EQ(std::string(streamed.begin(), streamed.end()), "stream");

    // A stream that arrives in pieces, each read returning what has come so far.
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::string sent;
    for (int i = 0; i < 60; ++i) sent += std::string(3000, static_cast<char>('a' + i % 26));
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 3000) {
            write_all(pipe_ends[1], sent.data() + at, 3000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(pipe_ends[1]);
    });
    std::vector<char> pieces;
    EXPECT_TRUE(read_to_end(pipe_ends[0], &pieces));
    writer.join();
    close(pipe_ends[0]);
    EXPECT_EQ(std::string(pieces.begin(), pieces.end()), sent);
}

TEST(Files, ReplaceFileLeavesTheOldOrTheNewWhole) {
    logtest::TempFolder folder;
    const std::string path = folder / "hive";
    ASSERT_TRUE(replace_file(path, "first", 0600));
    EXPECT_EQ(logtest::read_file(path), "first");
    // Readers that opened the old file keep it; the path shows the new one.
    FileHandle reader = open_for_reading(path);
    ASSERT_TRUE(replace_file(path, std::string(100000, 'n'), 0600));
    std::vector<char> old;
    ASSERT_TRUE(read_to_end(reader.fd(), &old));
    EXPECT_EQ(std::string(old.begin(), old.end()), "first");
    EXPECT_EQ(logtest::read_file(path), std::string(100000, 'n'));
    // A planted link at the path is replaced, not written through.
    logtest::write_file(folder / "victim", "keep");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink((folder / "victim").c_str(), path.c_str()), 0);
    ASSERT_TRUE(replace_file(path, "new", 0600));
    EXPECT_EQ(logtest::read_file(folder / "victim"), "keep");
    EXPECT_EQ(logtest::read_file(path), "new");
    // No temporary file is left behind, also when the folder is gone.
    EXPECT_EQ(system(("test $(ls -A '" + folder.path() + "' | wc -l) -eq 2").c_str()), 0);
    EXPECT_FALSE(replace_file(folder / "missing/hive", "x", 0600));
}

TEST(Files, CurrentFolderAndChangeFolder) {
    const std::string start = current_folder();
    ASSERT_FALSE(start.empty());
    EXPECT_TRUE(change_folder("/"));
    EXPECT_EQ(current_folder(), "/");
    EXPECT_FALSE(change_folder("/nonexistent-kvx-folder"));
    EXPECT_FALSE(change_folder(""));
    EXPECT_TRUE(change_folder(start));
}

}  // namespace
