#include "host/load_from_own_folder.h"
#include "platform/own_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

std::string current_folder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "?";
}

std::string probe_record() {
    const char* value = getenv("KVX_PROBE_CWD");
    return value ? value : "(not loaded)";
}

// Each test leaves from a known folder, goes back to the original one and unloads the probe,
// so that the next load runs its constructor again.
class LoadFromOwnFolder : public ::testing::Test {
protected:
    void SetUp() override {
        original_ = current_folder();
        unsetenv("KVX_PROBE_CWD");
        ASSERT_EQ(chdir("/"), 0);
    }
    void TearDown() override {
        dynlib_free(handle_);
        EXPECT_EQ(chdir(original_.c_str()), 0);
    }
    // The program's folder as getcwd writes it: no separator at the end.
    static std::string program_folder() {
        std::string folder = own_folder();
        return folder.substr(0, folder.size() - 1);
    }
    std::string original_;
    LibHandle handle_ = nullptr;
};

TEST_F(LoadFromOwnFolder, LibrarySeesTheProgramFolderWhileLoading) {
    for (bool look_for_loaded : {false, true}) {
        handle_ = load_library_from_own_folder("test", "cwd_probe.so", look_for_loaded);
        ASSERT_NE(handle_, nullptr);
        EXPECT_EQ(probe_record(), program_folder());
        EXPECT_EQ(current_folder(), "/");
        dynlib_free(handle_);
        handle_ = nullptr;
        unsetenv("KVX_PROBE_CWD");
    }
}

TEST_F(LoadFromOwnFolder, AlreadyLoadedLibraryIsReturned) {
    handle_ = load_library_from_own_folder("test", "cwd_probe.so", false);
    ASSERT_NE(handle_, nullptr);
    unsetenv("KVX_PROBE_CWD");
    EXPECT_EQ(load_library_from_own_folder("test", "cwd_probe.so", true), handle_);
    EXPECT_EQ(probe_record(), "(not loaded)");
    EXPECT_EQ(current_folder(), "/");
}

TEST_F(LoadFromOwnFolder, FolderIsRestoredWhenTheLibraryIsMissing) {
    for (const char* name : {"no_such_library.so", "missing/folder/lib.so"}) {
        for (bool look_for_loaded : {false, true}) {
            EXPECT_EQ(load_library_from_own_folder("test", name, look_for_loaded), nullptr);
            EXPECT_EQ(current_folder(), "/");
        }
    }
}

// A current folder that was removed cannot be read: no switch is made, the library still
// loads by its full path and the process stays where it was.
TEST_F(LoadFromOwnFolder, UnreadableCurrentFolderMeansNoSwitch) {
    char scratch[] = "/tmp/kvx-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    ASSERT_EQ(chdir(scratch), 0);
    ASSERT_EQ(rmdir(scratch), 0);
    ASSERT_EQ(current_folder(), "?");
    handle_ = load_library_from_own_folder("test", "cwd_probe.so", false);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(probe_record(), "?");
    EXPECT_EQ(current_folder(), "?");
}

}  // namespace
