#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "platform/fault_guard.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_UNDER_ASAN 1
#endif
#endif

using namespace kvx;

namespace {

volatile int zero = 0;
int* volatile nowhere = nullptr;

// The faults are the point: the sanitizers must not stop them first.
#define KVX_FAULTS_ON_PURPOSE __attribute__((no_sanitize("undefined", "address"), noinline))
KVX_FAULTS_ON_PURPOSE void write_nowhere() { *nowhere = 1; }
KVX_FAULTS_ON_PURPOSE void divide_by_zero() { zero = 10 / zero; }
// Runs off the end of the stack: the handler needs its own stack to catch this.
KVX_FAULTS_ON_PURPOSE int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return zero == 0 ? recurse(depth + 1) + frame[0] : 0;
}
KVX_FAULTS_ON_PURPOSE void overflow_the_stack() { zero = recurse(0); }
void illegal_instruction() { __builtin_trap(); }
void bus_error() { raise(SIGBUS); }

TEST(FaultGuard, EachFaultBecomesItsCode) {
    const struct {
        const char* name;
        void (*fault)();
        uint32_t code;
    } cases[] = {
        {"SIGSEGV", write_nowhere, 0xC0000005},
        {"SIGBUS", bus_error, 0xC0000005},
        {"SIGFPE", divide_by_zero, 0xC0000094},
        {"SIGILL", illegal_instruction, 0xC000001D},
        {"stack overflow", overflow_the_stack, 0xC0000005},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fault_guarded([&] { c.fault(); }), c.code) << c.name;
        // The guard is reusable and a clean call answers 0.
        int ran = 0;
        EXPECT_EQ(fault_guarded([&] { ran = 1; }), 0u) << c.name;
        EXPECT_EQ(ran, 1) << c.name;
    }
}

void earlier_handler(int) {}

TEST(FaultGuard, EarlierHandlersAreBack) {
    struct sigaction mine {};
    mine.sa_handler = earlier_handler;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved[4];
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    for (int i = 0; i < 4; ++i) sigaction(signals[i], &mine, &saved[i]);
    EXPECT_EQ(fault_guarded([] { write_nowhere(); }), 0xC0000005u);

    for (int i = 0; i < 4; ++i) {
        struct sigaction now {};
        sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(now.sa_handler, earlier_handler) << signals[i];
        sigaction(signals[i], &saved[i], nullptr);
    }
}

// A fault in the caller's own code, after a guarded call or between the calls of a scope,
// still ends the process with the signal; so does a SIGSEGV sent from outside. Under
// AddressSanitizer the earlier handler is ASan's, which reports and exits instead.
TEST(FaultGuard, FaultOutsideAGuardedCallKeepsItsEarlierAction) {
#ifdef KVX_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer owns SIGSEGV outside the guard";
#else
    // Ends in a child; returns how: the signal that ended it, or -exit status.
    auto outcome_in_child = [](void (*work)()) {
        pid_t child = fork();
        if (child == 0) {
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(SIGSEGV, SIG_DFL);
            work();
            _exit(3);
        }
        int status = 0;
        if (child == -1 || waitpid(child, &status, 0) != child) return -100;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    };
    const struct {
        const char* name;
        void (*work)();
    } cases[] = {
        {"after a call",
         [] {
             if (fault_guarded([] { write_nowhere(); }) != 0xC0000005u) _exit(2);
             write_nowhere();
         }},
        {"between calls of a scope",
         [] {
             FaultHandlerScope scope;
             if (fault_guarded([] { write_nowhere(); }) != 0xC0000005u) _exit(2);
             write_nowhere();
         }},
        {"sent within a scope",
         [] {
             FaultHandlerScope scope;
             if (fault_guarded([] {}) != 0) _exit(2);
             kill(getpid(), SIGSEGV);
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_in_child(c.work), SIGSEGV) << c.name;
#endif
}

// An exception that leaves the body must not leave the guard armed on its frame, which is
// gone: the next fault would jump there.
TEST(FaultGuard, AnExceptionLeavesTheGuardDisarmed) {
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    EXPECT_THROW(fault_guarded([] { throw std::runtime_error("from the body"); }), std::runtime_error);
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fault_guarded([] { write_nowhere(); }), 0xC0000005u);
}

int earlier_calls = 0;
void counting_handler(int, siginfo_t*, void*) { ++earlier_calls; }

// Holds nest: the handlers go in with the first and the earlier ones come back with the last.
// While they are in, a signal outside a guarded call reaches the earlier handler, and the
// guard's handler stays for the calls after it.
TEST(FaultGuard, HoldsInstallOnceAndPassOtherSignalsToTheEarlierHandler) {
    struct sigaction mine {};
    mine.sa_sigaction = counting_handler;
    mine.sa_flags = SA_SIGINFO;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved {};
    sigaction(SIGBUS, &mine, &saved);
    earlier_calls = 0;
    auto current = [] {
        struct sigaction now {};
        sigaction(SIGBUS, nullptr, &now);
        return now.sa_sigaction;
    };
    acquire_fault_handlers();
    void (*guard_handler)(int, siginfo_t*, void*) = current();
    EXPECT_NE(guard_handler, counting_handler);
    {
        FaultHandlerScope inner;
        EXPECT_EQ(fault_guarded([] { bus_error(); }), 0xC0000005u);
        EXPECT_EQ(earlier_calls, 0);
    }
    EXPECT_EQ(current(), guard_handler) << "an inner hold ending leaves them in";
    raise(SIGBUS);
    EXPECT_EQ(earlier_calls, 1);
    EXPECT_EQ(current(), guard_handler);
    EXPECT_EQ(fault_guarded([] { bus_error(); }), 0xC0000005u);
    release_fault_handlers();
    EXPECT_EQ(current(), counting_handler);
    sigaction(SIGBUS, &saved, nullptr);
}

TEST(FaultGuard, ScopeKeepsHandlersAcrossCallsAndRestoresThem) {
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    {
        FaultHandlerScope scope;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fault_guarded([] { write_nowhere(); }), 0xC0000005u);
        struct sigaction during {};
        sigaction(SIGSEGV, nullptr, &during);
        EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    }
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

}  // namespace
