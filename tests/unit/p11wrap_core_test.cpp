// The module loader and the guarded sequence without the interpreter, on the misbehaving test
// module beside this binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libex/p11wrap/guarded_call.h"
#include "libex/p11wrap/module.h"
#include "platform/own_path.h"
#include "process_log.h"

using namespace kvx;
using namespace kvx::p11wrap;

namespace {

int* volatile nowhere = nullptr;
// The fault is the point: the sanitizers must not stop it first.
__attribute__((no_sanitize("undefined", "address"), noinline)) void write_nowhere() { *nowhere = 1; }

TEST(P11GuardedSequence, AFaultEndsTheSequence) {
    GuardedSequence sequence;
    bool later_ran = false;
    EXPECT_EQ(sequence.call("dir/here.cpp", 7, [&]() -> CK_RV { return CKR_OK; }), CKR_OK);
    std::vector<std::string> records = logtest::records_added_by([&] {
        EXPECT_EQ(sequence.call("dir/here.cpp", 8,
                                [&]() -> CK_RV {
                                    write_nowhere();
                                    return CKR_OK;
                                }),
                  0xC0000005u);
    });
    EXPECT_EQ(sequence.call("dir/here.cpp", 9,
                            [&]() -> CK_RV {
                                later_ran = true;
                                return CKR_OK;
                            }),
              0xC0000005u);
    EXPECT_FALSE(later_ran);
    EXPECT_TRUE(sequence.faulted());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "EXIT_P11: !!!!catched EXCEPTION 0x0xc0000005! File:\"here.cpp\", line:8\n");
}

// The file holding C_GetFunctionList is gone by the time its version is read: the module was
// loaded by that path before and removed, and the loader finds the loaded one by its name.
TEST(P11Load, ModuleWhoseFileIsGone) {
    char folder[] = "/tmp/kvx-p11-core-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/gone.so";
    const std::string original = own_folder() + "hostile_p11.so";
    ASSERT_EQ(system(("cp '" + original + "' '" + copy + "'").c_str()), 0);
    LibHandle held = dynlib_load(copy.c_str());
    ASSERT_NE(held, nullptr);
    unlink(copy.c_str());
    rmdir(folder);

    Module module;
    std::vector<std::string> records =
        logtest::records_added_by([&] { EXPECT_EQ(load_module(copy.c_str(), false, false, &module), ""); });
    EXPECT_FALSE(module.closed());
    EXPECT_EQ(module.finalize, 1u);
    const std::string line = "p11wrap_load(): library loaded form file: \"" + copy + "\"\n";
    EXPECT_NE(std::find(records.begin(), records.end(), line), records.end()) << ::testing::PrintToString(records);
    close_module(&module, true, &module);
    EXPECT_TRUE(module.closed());
    EXPECT_TRUE(module.path.empty());
    dynlib_free(held);
}

}  // namespace
