// Processes, folders and shared memory of the platform layer, against the real system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "libex/w32/system.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/own_path.h"
#include "platform/shared_memory.h"

namespace {

using namespace kvx;

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/kvx-desktop-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(CommandLine, SplitsByTheWindowsRules) {
    using Words = std::vector<std::string>;
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"sh -c \"exit 7\"", {"sh", "-c", "exit 7"}},
        {"  a\tb   c  ", {"a", "b", "c"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a b\"c d\"e", {"a", "bc de"}},
        {"a \\\"b", {"a", "\"b"}},                // 1 backslash + quote: a literal quote
        {"a \\\\\"b c\"", {"a", "\\b c"}},        // 2 backslashes + quote: one backslash, quote groups
        {"a \\\\\\\"b", {"a", "\\\"b"}},          // 3 + quote: one backslash and a literal quote
        {"a b\\c\\\\d\\", {"a", "b\\c\\\\d\\"}},  // backslashes before anything else stay
        {"a \"b\"\"c\"", {"a", "b\"c"}},          // "" inside quotes: a literal quote
        {"a \"\" b", {"a", "", "b"}},             // an empty word
        {"a \"open end", {"a", "open end"}},
        {"\"C:\\Program Files\\x.exe\" y", {"C:\\Program Files\\x.exe", "y"}},  // no escapes in the program name
        {"prog\\\\ \"x\"", {"prog\\\\", "x"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(RunProcess, ExitCodesSignalsAndFailures) {
    EXPECT_EQ(run_process("sh -c \"exit 7\"", nullptr, true), 7);
    EXPECT_EQ(run_process("sh -c \"exit 7\"", nullptr, false), -1);
    EXPECT_EQ(run_process("sh -c \"kill -TERM $$\"", nullptr, true), 128 + SIGTERM);
    EXPECT_EQ(run_process("kvx-no-such-program-here", nullptr, true), -1);
    EXPECT_EQ(run_process("/no/such/program", nullptr, false), -1);
    EXPECT_EQ(run_process("", nullptr, true), -1);
    std::string missing = "/no/such/folder";
    EXPECT_EQ(run_process("true", &missing, true), -1);
    // No shell: its characters reach the program as they are.
    EXPECT_EQ(run_process("sh -c \"test \\\"$1\\\" = '$HOME;x'\" probe $HOME;x", nullptr, true), 0);
}

TEST(RunProcess, TheWorkingFolderIsTheChilds) {
    TempFolder folder;
    std::string here = current_folder();
    EXPECT_EQ(run_process("sh -c \"pwd > out.txt\"", &folder.path(), true), 0);
    std::ifstream in(folder / "out.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, folder.path());
    EXPECT_EQ(current_folder(), here);
}

// The program is found from the caller's folder; only the child runs in the one given.
TEST(RunProcess, ARelativeProgramIsTheCallersWithAnotherWorkingFolder) {
    TempFolder caller, other;
    std::string here = current_folder();
    ASSERT_TRUE(change_folder(caller.path()));
    mkdir((caller / "bin").c_str(), 0700);
    std::ofstream(caller / "bin/tool") << "#!/bin/sh\npwd > out.txt\nexit 5\n";
    chmod((caller / "bin/tool").c_str(), 0700);
    EXPECT_EQ(run_process("bin/tool", &other.path(), true), 5);
    EXPECT_EQ(run_process("./bin/tool x", &other.path(), true), 5);
    std::string relative = "../" + file_name_of(other.path());
    EXPECT_EQ(run_process("\"bin/tool\"", &relative, true), 5);
    ASSERT_TRUE(change_folder(here));
    std::ifstream in(other / "out.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, other.path());
}

TEST(RunProcess, OnlyTheStandardStreamsPassToTheChild) {
    TempFolder folder;
    int fd = open((folder / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable
    ASSERT_GE(fd, 3);
    std::string probe = "sh -c \"test -e /proc/self/fd/" + std::to_string(fd) + "\"";
    EXPECT_EQ(run_process(probe, nullptr, true), 1);
    close(fd);
}

TEST(FullPath, AbsoluteAndFolded) {
    std::string here = current_folder();
    const struct {
        std::string in, out;
    } cases[] = {
        {"/a/b/../c/./d/", "/a/c/d"},
        {"\\a\\b\\\\c", "/a/b/c"},
        {"/..", "/"},
        {"x/y", here + "/x/y"},
        {".", here},
        {"", ""},  // an empty path names no folder, not the current one
    };
    for (const auto& c : cases) EXPECT_EQ(full_path(c.in, 1023), c.out) << c.in;
    EXPECT_EQ(full_path("/" + std::string(1023, 'a'), 1023), "");
    EXPECT_EQ(full_path("/" + std::string(1022, 'a'), 1023).size(), 1023u);
}

TEST(RemoveTree, RemovesEverythingButNeverEntersALink) {
    TempFolder folder;
    const std::string outside = folder / "outside";
    mkdir(outside.c_str(), 0700);
    touch(outside + "/keep");
    const std::string tree = folder / "tree";
    mkdir(tree.c_str(), 0700);
    mkdir((tree + "/sub").c_str(), 0700);
    mkdir((tree + "/sub/deeper").c_str(), 0700);
    touch(tree + "/file");
    touch(tree + "/sub/deeper/file");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()), 0);
    remove_tree(tree + "/");
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/keep"));

    // A link given as the folder is removed, its target left alone.
    const std::string link = folder / "link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    remove_tree(link + "/");
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(outside + "/keep"));
    // A file is not a folder: left alone.
    remove_tree(outside + "/keep");
    EXPECT_TRUE(exists(outside + "/keep"));
}

TEST(MakeFolders, CreatesMissingParentsWithTheMode) {
    TempFolder folder;
    ASSERT_TRUE(make_folders(folder / "a/b/c", 0700));
    struct stat info {};
    ASSERT_EQ(stat((folder / "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(make_folders(folder / "a/b/c", 0700));
    touch(folder / "file");
    EXPECT_FALSE(make_folders(folder / "file/x", 0700));
}

TEST(MakePath, EveryPrefixUpToATrailingSeparator) {
    TempFolder folder;
    kvx::w32::make_path(folder.path() + "\\a\\b/c\\");
    EXPECT_TRUE(exists(folder / "a/b/c"));
    kvx::w32::make_path(folder.path() + "/a/b/c");  // existing: nothing happens
    kvx::w32::make_path(folder.path() + "/" + std::string(1100, 'x'));
    EXPECT_FALSE(exists(folder / std::string(1023 - folder.path().size() - 1, 'x')));
}

TEST(CprMode, TheRuleOnTheVersionNumbers) {
    const struct {
        bool ok;
        unsigned major, minor;
        const char* pack;
        bool enabled;
    } cases[] = {
        {true, 7, 0, "", true},
        {true, 6, 1, "Service Pack 2", true},
        {true, 6, 2, "Service Pack 3", true},
        {true, 6, 1, "Service Pack 1", false},
        {true, 6, 1, "6.1.0-18-amd64", false},
        {true, 6, 0, "Service Pack 2", false},
        {true, 5, 9, "Service Pack 9", false},
        {false, 9, 9, "", false},
    };
    for (const auto& c : cases) {
        OsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.service_pack = c.pack;
        EXPECT_EQ(kvx::w32::cpr_mode_rule(c.ok, version), c.enabled) << c.major << "." << c.minor << " " << c.pack;
    }
}

std::string shm_file(const std::string& name) { return "/dev/shm" + shared_memory_object_name(name); }

TEST(SharedMemory, NamedObjectLivesWhileSomeProcessHoldsIt) {
    const std::string name = "kvx-test\\lifetime/" + std::to_string(getpid());
    EXPECT_EQ(shared_memory_object_name(name), "/kvx-test_lifetime_" + std::to_string(getpid()));
    uint32_t first = 0, second = 0, value = 1;
    int error = 0;
    ASSERT_TRUE(shared_memory_open(name.c_str(), &first, &error));
    struct stat info {};
    ASSERT_EQ(stat(shm_file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(info.st_size, 4);
    ASSERT_TRUE(shared_memory_read(first, &value, &error));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(shared_memory_write(first, 0xDEADBEEF, &error));
    ASSERT_TRUE(shared_memory_open(name.c_str(), &second, &error));
    EXPECT_NE(first, second);
    ASSERT_TRUE(shared_memory_read(second, &value, &error));
    EXPECT_EQ(value, 0xDEADBEEFu);

    // Closing one holder keeps the object; closing the last removes the name.
    EXPECT_TRUE(shared_memory_close(first));
    EXPECT_FALSE(shared_memory_close(first));
    EXPECT_TRUE(exists(shm_file(name)));
    EXPECT_FALSE(shared_memory_read(first, &value, &error));
    EXPECT_EQ(error, EBADF);
    EXPECT_TRUE(shared_memory_close(second));
    EXPECT_FALSE(exists(shm_file(name)));

    // A holder that dies without closing leaves the name; the next opener starts from 0.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t held = 0;
        int e = 0;
        if (!shared_memory_open(name.c_str(), &held, &e) || !shared_memory_write(held, 77, &e)) _exit(1);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(exists(shm_file(name)));
    ASSERT_TRUE(shared_memory_open(name.c_str(), &first, &error));
    ASSERT_TRUE(shared_memory_read(first, &value, &error));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(shared_memory_close(first));
    EXPECT_FALSE(exists(shm_file(name)));
}

TEST(SharedMemory, UnnamedObjectsAreEachTheirOwn) {
    uint32_t a = 0, b = 0, value = 9;
    int error = 0;
    ASSERT_TRUE(shared_memory_open(nullptr, &a, &error));
    ASSERT_TRUE(shared_memory_open("", &b, &error));
    ASSERT_TRUE(shared_memory_write(a, 5, &error));
    ASSERT_TRUE(shared_memory_read(b, &value, &error));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(shared_memory_read(a, &value, &error));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(shared_memory_close(a));
    EXPECT_TRUE(shared_memory_close(b));
    for (uint32_t never : {0u, 1u, 3u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(shared_memory_write(never, 1, &error));
        EXPECT_EQ(error, EBADF);
        EXPECT_FALSE(shared_memory_close(never));
    }
}

TEST(SharedMemory, ATooLongNameFails) {
    uint32_t handle = 0;
    int error = 0;
    EXPECT_FALSE(shared_memory_open(std::string(300, 'n').c_str(), &handle, &error));
    EXPECT_NE(error, 0);
}

}  // namespace
