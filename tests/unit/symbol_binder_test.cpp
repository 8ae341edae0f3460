// The table-driven symbol binder with a stand-in loader and with a real library.
#include "services/symbol_binder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kvx;

namespace {

int first_function() { return 1; }
int second_function() { return 2; }

TEST(SymbolBinder, NamesAreTriedInOrderAndEveryAttemptIsReported) {
    using Fn = int (*)();
    Fn connect = nullptr, status = nullptr, control = nullptr, optional = nullptr;
    Symbol table[] = {
        symbol(&connect, "SCardConnectA", "SCardConnect"),
        symbol(&status, "SCardStatusA", "SCardStatus"),
        symbol(&control, "SCardControl132", "SCardControl"),
        optional_symbol(&optional, "SCardGetAttrib"),
    };
    const std::map<std::string, void*> exported = {
        {"SCardConnect", reinterpret_cast<void*>(&first_function)},
        {"SCardStatusA", reinterpret_cast<void*>(&second_function)},
    };
    std::vector<std::string> attempts;
    size_t missing = bind_symbols(
        [&](const char* name) {
            auto found = exported.find(name);
            return found == exported.end() ? nullptr : found->second;
        },
        table, [&](const char* name, bool found) { attempts.push_back(std::string(name) + (found ? "+" : "-")); });

    EXPECT_EQ(missing, 1u);  // SCardControl: required; SCardGetAttrib is optional
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect(), 1);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(optional, nullptr);
    EXPECT_EQ(attempts, (std::vector<std::string>{"SCardConnectA-", "SCardConnect+", "SCardStatusA+",
                                                  "SCardControl132-", "SCardControl-", "SCardGetAttrib-"}));
}

TEST(SymbolBinder, BindsFromALoadedLibrary) {
    LibHandle handle = dynlib_load("libc.so.6");
    ASSERT_NE(handle, nullptr);
    int (*get_pid)() = nullptr;
    void (*unknown)() = nullptr;
    Symbol table[] = {symbol(&get_pid, "kvx_no_such_getpid", "getpid"), symbol(&unknown, "kvx_no_such_symbol")};
    EXPECT_EQ(bind_symbols(symbols_of(handle), table), 1u);
    ASSERT_NE(get_pid, nullptr);
    EXPECT_EQ(get_pid(), static_cast<int>(getpid()));
    EXPECT_EQ(unknown, nullptr);
    dynlib_free(handle);
}

}  // namespace
