#include "platform/fault_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <cstddef>

namespace kvx {
namespace {

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t signal_count = sizeof guarded_signals / sizeof guarded_signals[0];

// Large enough for the handler and the libc frames below it; MINSIGSTKSZ alone is not.
constexpr size_t signal_stack_size = 64 * 1024;

struct Guard {
    sigjmp_buf jump;
    volatile sig_atomic_t signal = 0;
};

// The guard of the call running on this thread, null outside a guarded call.
thread_local Guard* volatile active_guard = nullptr;
// Whether this thread has the handlers installed (by a scope or a single call).
thread_local bool handlers_installed = false;
alignas(16) thread_local unsigned char signal_stack[signal_stack_size];

// What was installed before; a fault outside a guarded call is handed back to it.
struct sigaction earlier_actions[signal_count];

uint32_t fault_code(int signal) {
    switch (signal) {
    case SIGILL:
        return fault_illegal_instruction;
    case SIGFPE:
        return fault_divide_by_zero;
    default:
        return fault_access_violation;
    }
}

void on_fault(int signal, siginfo_t* info, void*) {
    Guard* guard = active_guard;
    if (guard == nullptr) {
        // Not inside a guarded call: the earlier action takes it. A fault of an instruction
        // meets it when the instruction runs again; a sent signal is raised once more and
        // arrives when this handler returns.
        for (size_t i = 0; i < signal_count; ++i) {
            if (guarded_signals[i] == signal) sigaction(signal, &earlier_actions[i], nullptr);
        }
        if (info == nullptr || info->si_code <= 0) raise(signal);
        return;
    }
    guard->signal = signal;
    active_guard = nullptr;
    siglongjmp(guard->jump, 1);
}

// The handler runs on an alternate stack, so that a module that overran its own stack is
// caught too. A thread that has one already (a sanitizer's) keeps it; otherwise it gets ours,
// once: only handlers installed with SA_ONSTACK ever run there, so it can stay.
void ensure_signal_stack() {
    thread_local bool checked = false;
    if (checked) return;
    checked = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t own_stack{};
    own_stack.ss_sp = signal_stack;
    own_stack.ss_size = sizeof signal_stack;
    sigaltstack(&own_stack, nullptr);
}

void install_handlers() {
    ensure_signal_stack();
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &action, &earlier_actions[i]);
    handlers_installed = true;
}

void restore_handlers() {
    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &earlier_actions[i], nullptr);
    handlers_installed = false;
}

}  // namespace

uint32_t run_fault_guarded(void (*body)(void*), void* context) {
    if (active_guard != nullptr) {
        // Already inside a guarded call on this thread: its guard covers this one too.
        body(context);
        return 0;
    }
    const bool install_here = !handlers_installed;
    if (install_here) install_handlers();

    Guard guard;
    // The mask is not saved (a system call per guarded call); the fault path unblocks the
    // caught signal, which the handler left blocked, itself.
    if (sigsetjmp(guard.jump, 0) == 0) {
        active_guard = &guard;
        body(context);
        active_guard = nullptr;
    } else {
        sigset_t caught;
        sigemptyset(&caught);
        sigaddset(&caught, guard.signal);
        pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
    }

    if (install_here) restore_handlers();
    return guard.signal == 0 ? 0 : fault_code(guard.signal);
}

FaultHandlerScope::FaultHandlerScope() : installed_here_(!handlers_installed) {
    if (installed_here_) install_handlers();
}

FaultHandlerScope::~FaultHandlerScope() {
    if (installed_here_) restore_handlers();
}

}  // namespace kvx
