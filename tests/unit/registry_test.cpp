#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvx::registry;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* folder = opendir(path.c_str())) {
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(folder);
    }
    return names;
}

// Each test gets its own registry root.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvx-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // A folder of its own below the root, which the registry has to create.
        folder_ = root_ + "/reg";
        setenv("KVX_REGISTRY_ROOT", folder_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KVX_REGISTRY_ROOT");
        set_hive_problem_reporter(nullptr);
        std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string root_;
    std::string folder_;
};

TEST_F(Registry, CallsAndTheirResultCodes) {
    RegKey hkcu = reg_root(Hive::current_user);
    RegKey key;
    EXPECT_EQ(reg_open_key(hkcu, "SOFTWARE\\norvia\\QXCache\\", &key), reg_not_found);
    EXPECT_FALSE(key.open);
    ASSERT_EQ(reg_create_key(hkcu, "SOFTWARE\\norvia\\QXCache\\", &key), reg_success);
    struct stat info {};
    ASSERT_EQ(stat(hive_path(Hive::current_user).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    RegKey serial;
    ASSERT_EQ(reg_create_key(key, "S1", &serial), reg_success);
    EXPECT_EQ(reg_set_value(serial, "Cert", ValueType::string, std::string("a\0b", 3)), reg_success);
    EXPECT_EQ(reg_set_value(serial, "last_update", ValueType::dword, dword_data(77)), reg_success);

    // Names compare without regard to case, from a key opened another way.
    RegKey again;
    ASSERT_EQ(reg_open_key(hkcu, "software\\NORVIA\\qxcache\\s1", &again), reg_success);
    ValueType type{};
    std::string data;
    ASSERT_EQ(reg_query_value(again, "CERT", &type, &data), reg_success);
    EXPECT_EQ(type, ValueType::string);
    EXPECT_EQ(data, std::string("a\0b", 3));
    ASSERT_EQ(reg_query_value(again, "Last_Update", &type, &data), reg_success);
    EXPECT_EQ(type, ValueType::dword);
    EXPECT_EQ(dword_of(data), 77u);
    EXPECT_EQ(reg_query_value(again, "missing", &type, &data), reg_not_found);

    EXPECT_EQ(reg_delete_value(again, "cert"), reg_success);
    EXPECT_EQ(reg_delete_value(again, "cert"), reg_not_found);
    EXPECT_EQ(reg_delete_tree(key, "S2"), reg_not_found);
    EXPECT_EQ(reg_delete_tree(key, "s1"), reg_success);
    EXPECT_EQ(reg_open_key(key, "S1", &again), reg_not_found);
    // The handle of a deleted key stays a handle, of a key that is gone.
    EXPECT_EQ(reg_query_value(serial, "last_update", &type, &data), reg_key_deleted);
    EXPECT_EQ(reg_set_value(serial, "x", ValueType::string, "y"), reg_key_deleted);
    EXPECT_EQ(reg_create_key(serial, "sub", &again), reg_key_deleted);

    std::string deep;
    for (size_t i = 0; i <= max_key_depth; ++i) deep += "k\\";
    EXPECT_EQ(reg_create_key(hkcu, deep, &again), reg_bad_key);

    reg_close_key(&key);
    EXPECT_EQ(reg_set_value(key, "x", ValueType::string, "y"), reg_invalid_handle);
    EXPECT_EQ(reg_open_key(key, "S1", &again), reg_invalid_handle);

    // The other hive is another file.
    RegKey hklm = reg_root(Hive::local_machine);
    EXPECT_EQ(reg_open_key(hklm, "SOFTWARE", &again), reg_not_found);
    ASSERT_EQ(reg_create_key(hklm, "SOFTWARE\\norvia\\devuradar", &again), reg_success);
    EXPECT_EQ(reg_set_value(again, "md_run", ValueType::expandable_string, "%X%"), reg_success);
    ASSERT_EQ(stat(hive_path(Hive::local_machine).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_NE(file_text(hive_path(Hive::local_machine)).find("\"md_run\"=expand_sz:\"%X%\""), std::string::npos);
}

TEST_F(Registry, HiveLocations) {
    EXPECT_EQ(hive_path(Hive::current_user), folder_ + "/HKCU");
    EXPECT_EQ(hive_path(Hive::local_machine), folder_ + "/HKLM");
    unsetenv("KVX_REGISTRY_ROOT");
    const char* old_home = getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(hive_path(Hive::current_user), "/xdg/kvx/registry/HKCU");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(hive_path(Hive::current_user), "/home/someone/.config/kvx/registry/HKCU");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(hive_path(Hive::current_user), "/home/someone/.config/kvx/registry/HKCU");
    EXPECT_EQ(hive_path(Hive::local_machine), "/etc/kvx/registry/HKLM");
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

std::vector<std::string> problems;
void record_problem(const std::string& path, size_t line, const std::string& problem) {
    problems.push_back(path + ":" + std::to_string(line) + ": " + problem);
}

TEST_F(Registry, UnparsableHiveFailsEveryCallAndIsNeverWritten) {
    mkdir(folder_.c_str(), 0700);
    const std::string hive = folder_ + "/HKCU";
    const std::string text = "[SOFTWARE\\norvia]\n\"a\"=sz:\"ok\"\n\"b\"=sz:\"not closed\n";
    std::ofstream(hive, std::ios::binary) << text;
    struct stat before {};
    ASSERT_EQ(stat(hive.c_str(), &before), 0);
    problems.clear();
    set_hive_problem_reporter(record_problem);

    RegKey hkcu = reg_root(Hive::current_user);
    RegKey key;
    ValueType type{};
    std::string data;
    EXPECT_EQ(reg_open_key(hkcu, "SOFTWARE\\norvia", &key), reg_bad_hive);
    EXPECT_EQ(reg_create_key(hkcu, "SOFTWARE\\norvia", &key), reg_bad_hive);
    key = RegKey{Hive::current_user, {"SOFTWARE", "norvia"}, true};
    EXPECT_EQ(reg_query_value(key, "a", &type, &data), reg_bad_hive);
    EXPECT_EQ(reg_set_value(key, "c", ValueType::string, "x"), reg_bad_hive);
    EXPECT_EQ(reg_delete_value(key, "a"), reg_bad_hive);
    EXPECT_EQ(reg_delete_tree(hkcu, "SOFTWARE"), reg_bad_hive);

    EXPECT_EQ(file_text(hive), text);
    struct stat after {};
    ASSERT_EQ(stat(hive.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    ASSERT_EQ(problems.size(), 6u);
    EXPECT_EQ(problems[0], hive + ":3: a quoted text is not closed");
}

// Many processes change one hive at once; readers running alongside must always parse it.
TEST_F(Registry, ConcurrentWritersLoseNothingAndReadersNeverSeeATornHive) {
    constexpr int writers = 16, writes = 200, readers = 3;
    RegKey hkcu = reg_root(Hive::current_user), key;
    ASSERT_EQ(reg_create_key(hkcu, "SOFTWARE\\load", &key), reg_success);
    ASSERT_EQ(reg_set_value(key, "sentinel", ValueType::string, "here"), reg_success);

    int stop_pipe[2];
    ASSERT_EQ(pipe(stop_pipe), 0);
    std::vector<pid_t> reader_pids;
    for (int r = 0; r < readers; ++r) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop_pipe[1]);
            fcntl(stop_pipe[0], F_SETFL, O_NONBLOCK);
            int reads = 0;
            char byte;
            // Runs until the parent closes the pipe (read gives 0).
            while (read(stop_pipe[0], &byte, 1) < 0) {
                ValueType type{};
                std::string data;
                if (reg_query_value(key, "sentinel", &type, &data) != reg_success || data != "here") _exit(1);
                ++reads;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            _exit(reads > 0 ? 0 : 2);
        }
        reader_pids.push_back(pid);
    }
    close(stop_pipe[0]);

    std::vector<pid_t> writer_pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < writes; ++i) {
                std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (reg_set_value(key, name, ValueType::string, name + " data") != reg_success) _exit(1);
            }
            _exit(0);
        }
        writer_pids.push_back(pid);
    }
    for (pid_t pid : writer_pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    close(stop_pipe[1]);
    for (pid_t pid : reader_pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw no whole hive";
    }

    Key root;
    ParseError error;
    ASSERT_TRUE(parse_hive(file_text(hive_path(Hive::current_user)), &root, &error)) << error.message;
    const Key* load = find_key(root, {"SOFTWARE", "load"});
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->values.size(), static_cast<size_t>(writers * writes + 1));
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < writes; ++i) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            const Value* value = load->find_value(name);
            ASSERT_NE(value, nullptr) << name;
            EXPECT_EQ(value->data, name + " data");
        }
    }
}

// A writer killed while its new hive is on the way leaves the old hive whole.
TEST_F(Registry, WriterKilledMidwayLeavesTheOldHiveWhole) {
    RegKey hkcu = reg_root(Hive::current_user), key;
    ASSERT_EQ(reg_create_key(hkcu, "SOFTWARE\\crash", &key), reg_success);
    // A large value keeps the new hive on its way long enough to kill the writer then.
    const size_t size = 1 << 20;
    ASSERT_EQ(reg_set_value(key, "v", ValueType::string, std::string(size, 'a')), reg_success);
    auto new_hive_on_the_way = [&] {
        for (const std::string& name : folder_entries(folder_)) {
            if (name != "HKCU" && name != "HKCU.lock") return true;
        }
        return false;
    };
    bool killed_midway = false;
    for (int attempt = 0; attempt < 20 && !killed_midway; ++attempt) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (char c = 'b';; c = c == 'z' ? 'b' : static_cast<char>(c + 1)) {
                reg_set_value(key, "v", ValueType::string, std::string(size, c));
            }
        }
        // Kill the writer as soon as its new hive shows up beside the old one.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!new_hive_on_the_way() && std::chrono::steady_clock::now() < give_up) {
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Still there: the kill came before the rename.
        killed_midway = new_hive_on_the_way();
        ValueType type{};
        std::string data;
        ASSERT_EQ(reg_query_value(key, "v", &type, &data), reg_success);
        ASSERT_EQ(data.size(), size);
        EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "a torn value";
    }
    EXPECT_TRUE(killed_midway) << "no kill landed between the new file and the rename";
    // The next change clears what the dead writer left, and nothing else.
    std::ofstream(folder_ + "/HKCU.notes.tmp") << "mine";
    EXPECT_EQ(reg_set_value(key, "after", ValueType::dword, dword_data(1)), reg_success);
    std::vector<std::string> left = folder_entries(folder_);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"HKCU", "HKCU.lock", "HKCU.notes.tmp"}));
}

}  // namespace

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string queried(const RegKey& key, const char* name) {
    ValueType type{};
    std::string data;
    return reg_query_value(key, name, &type, &data) == reg_success ? data : "<none>";
}

// The parsed hive is kept between calls; each way another process can change the file must
// still be seen at the next call.
TEST_F(Registry, KeptTreeFollowsEveryChangeOfTheFile) {
    RegKey key;
    ASSERT_EQ(reg_create_key(reg_root(Hive::current_user), "SOFTWARE\\norvia\\QXCache\\S1", &key), reg_success);
    ASSERT_EQ(reg_set_value(key, "v", ValueType::string, "one"), reg_success);
    const std::string hive = folder_ + "/HKCU";
    std::string text = file_text(hive);
    ASSERT_NE(text.find("\n; change 2\n"), std::string::npos) << text;
    EXPECT_EQ(queried(key, "v"), "one");

    struct stat before {};
    ASSERT_EQ(stat(hive.c_str(), &before), 0);
    auto same_times = [&] {
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, hive.c_str(), times, 0), 0);
    };
    auto replaced = [&](std::string from, std::string to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };

    // Another kvx wrote the same inode, size and time (an inode reused within one tick of the
    // file clock): only its change number tells.
    replaced("; change 2", "; change 3");
    replaced("\"one\"", "\"two\"");
    write_file(hive, text);
    same_times();
    EXPECT_EQ(queried(key, "v"), "two");

    // A hand edit in place keeps the change number but not the time.
    replaced("\"two\"", "\"six\"");
    write_file(hive, text);
    EXPECT_EQ(queried(key, "v"), "six");

    // A change through the kept tree builds on what the file holds now.
    ASSERT_EQ(reg_set_value(key, "w", ValueType::string, "more"), reg_success);
    text = file_text(hive);
    EXPECT_NE(text.find("\"v\"=sz:\"six\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n; change 4\n"), std::string::npos) << text;

    // A new root (another hive file) is never confused with the kept one.
    setenv("KVX_REGISTRY_ROOT", (root_ + "/other").c_str(), 1);
    RegKey missing;
    EXPECT_EQ(reg_open_key(reg_root(Hive::current_user), "SOFTWARE\\norvia\\QXCache\\S1", &missing), reg_not_found);
}

}  // namespace
