#include "services/load_from_own_folder.h"
#include "platform/own_path.h"
#include "process_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kvx;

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

// The folder steps' records, in order, each starting with the caller's name; the folder
// switch is logged only when the current folder could be read.
TEST_F(LoadFromOwnFolder, LogsTheFolderStepsAfterTheCallerName) {
    const std::string path = "\"" + own_module_path() + "\"";
    const std::string folder = "\"" + own_folder() + "\"";
    std::vector<std::string> found = logtest::records_added_by(
        [&] { handle_ = load_library_from_own_folder("luaopen_curl", "cwd_probe.so", false); });
    EXPECT_EQ(found, (std::vector<std::string>{
                         "luaopen_curl(): current module path: " + path + "\n",
                         "luaopen_curl(): current directory: \"/\"\n",
                         "luaopen_curl(): setting current folder to: " + folder + "\n",
                         "luaopen_curl(): setting current folder back to: \"/\"\n",
                     }));
    // A missing library logs the same steps; a '%' in the caller's name is not a conversion.
    found = logtest::records_added_by([] { load_library_from_own_folder("p%swrap", "no_such_library.so", true); });
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], "p%swrap(): current module path: " + path + "\n");
    EXPECT_EQ(found[3], "p%swrap(): setting current folder back to: \"/\"\n");

    dynlib_free(handle_);
    handle_ = nullptr;
    found = logtest::records_added_by([&] {
        char scratch[] = "/tmp/kvx-cwd-XXXXXX";
        if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0 || rmdir(scratch) != 0) return;
        handle_ = load_library_from_own_folder("p11wrap_load", "cwd_probe.so", false);
        EXPECT_EQ(chdir("/"), 0);  // the log is read back from a folder that exists
    });
    EXPECT_NE(handle_, nullptr);
    EXPECT_EQ(found, (std::vector<std::string>{"p11wrap_load(): current module path: " + path + "\n"}));
}

}  // namespace
