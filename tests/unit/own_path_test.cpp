#include "platform/dynlib.h"
#include "platform/own_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

using namespace kvx;

namespace {

std::string self_exe() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, n) : std::string();
}

struct CwdGuard {
    char saved[PATH_MAX];
    CwdGuard() { EXPECT_NE(getcwd(saved, sizeof saved), nullptr); }
    ~CwdGuard() { EXPECT_EQ(chdir(saved), 0); }
};

TEST(OwnPath, NamesTheProgramWhateverTheCurrentFolder) {
    CwdGuard guard;
    for (const char* folder : {"/", "/tmp"}) {
        ASSERT_EQ(chdir(folder), 0);
        char buffer[1024];
        size_t n = own_module_path(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), self_exe());
        EXPECT_EQ(n, self_exe().size());
        EXPECT_EQ(buffer[0], '/');
    }
}

TEST(OwnPath, TooSmallBufferGivesZeroAndEmpty) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(own_module_path(buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(OwnPath, ProgramPathIsTheExecutable) {
    char buffer[1024];
    EXPECT_EQ(program_path(buffer, sizeof buffer), self_exe().size());
    EXPECT_EQ(std::string(buffer), self_exe());
}

TEST(OwnPath, OwnFolderKeepsTheSeparator) {
    std::string folder = own_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder + file_name_of(self_exe()), self_exe());
}

TEST(OwnPath, CuttingAcceptsBothSeparators) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"/usr/local/bin/kvx", "/usr/local/bin/", "kvx"},
        {"C:\\prog\\kvx.exe", "C:\\prog\\", "kvx.exe"},
        {"a/b\\c", "a/b\\", "c"},
        {"/kvx", "/", "kvx"},
        {"dir/", "dir/", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    }
}

TEST(DynLib, LoadFindAndLookUp) {
    EXPECT_EQ(dynlib_loaded("libkvx-no-such-library.so"), nullptr);
    EXPECT_EQ(dynlib_load("libkvx-no-such-library.so"), nullptr);
    LibHandle z = dynlib_load("libz.so.1");
    ASSERT_NE(z, nullptr);
    EXPECT_NE(dynlib_symbol(z, "zlibVersion"), nullptr);
    EXPECT_EQ(dynlib_symbol(z, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(dynlib_loaded("libz.so.1"), z);
    dynlib_free(z);
    dynlib_free(nullptr);
}

}  // namespace
