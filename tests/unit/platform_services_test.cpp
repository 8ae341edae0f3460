#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/os_version.h"
#include "platform/process_info.h"

using namespace kvx;

namespace {

TEST(ExpandEnvironment, ReferencesAndWhatStaysAsWritten) {
    setenv("KVX_T_A", "alpha", 1);
    setenv("KVX_T_REF", "%KVX_T_A%", 1);
    setenv("KVX_T_EMPTY", "", 1);
    unsetenv("KVX_T_UNSET");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"%KVX_T_A%", "alpha"},
        {"x%KVX_T_A%y%KVX_T_A%", "xalphayalpha"},
        {"%KVX_T_UNSET%/nvlog", "%KVX_T_UNSET%/nvlog"},
        {"%KVX_T_UNSET%%KVX_T_A%", "%KVX_T_UNSET%alpha"},
        {"%KVX_T_EMPTY%/nvlog", "/nvlog"},
        {"%KVX_T_REF%", "%KVX_T_A%"},  // a value is not expanded again
        {"100%", "100%"},
        {"%%", "%%"},
        {"a%b", "a%b"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_environment(c.in), c.out) << c.in;
}

TEST(ThreadId, KernelIdOfEachThreadAlsoAfterFork) {
    EXPECT_EQ(os_thread_id(), static_cast<int>(gettid()));
    int other = 0;
    std::thread([&other] { other = os_thread_id(); }).join();
    EXPECT_NE(other, os_thread_id());
    EXPECT_GT(other, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(os_thread_id() == getpid() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's thread id is its own";
}

TEST(OsVersion, FirstThreeNumbersOfTheRelease) {
    const struct {
        const char* release;
        unsigned major, minor, build;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"7.3", 7, 3, 0},
        {"rc-4", 4, 0, 0},
        {"", 0, 0, 0},
        {"99999999999.1.2", 0xFFFFFFFFu, 1, 2},
    };
    for (const auto& c : cases) {
        OsVersion v = os_version_from_release(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.build, c.build) << c.release;
        EXPECT_EQ(v.platform_id, 0u);
        EXPECT_EQ(v.service_pack, c.release);
    }
    OsVersion own;
    ASSERT_TRUE(os_version(&own));
    EXPECT_FALSE(own.service_pack.empty());
}

}  // namespace
