#include "platform/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstddef>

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
alignas(16) thread_local unsigned char signal_stack[signal_stack_size];

// What was installed before the running guarded call; a fault in another thread is handed
// back to it.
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

void on_fault(int signal, siginfo_t*, void*) {
    Guard* guard = active_guard;
    if (guard == nullptr) {
        // Not the guarded thread: put the earlier action back and return; the faulting
        // instruction runs again and meets it.
        for (size_t i = 0; i < signal_count; ++i) {
            if (guarded_signals[i] == signal) sigaction(signal, &earlier_actions[i], nullptr);
        }
        return;
    }
    guard->signal = signal;
    active_guard = nullptr;
    siglongjmp(guard->jump, 1);
}

}  // namespace

uint32_t run_fault_guarded(void (*body)(void*), void* context) {
    if (active_guard != nullptr) {
        // Already inside a guarded call on this thread: its guard covers this one too.
        body(context);
        return 0;
    }

    stack_t earlier_stack{};
    stack_t own_stack{};
    own_stack.ss_sp = signal_stack;
    own_stack.ss_size = sizeof signal_stack;
    sigaltstack(&own_stack, &earlier_stack);

    struct sigaction action{};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &action, &earlier_actions[i]);

    Guard guard;
    // Saving the signal mask matters: the handler leaves with the caught signal blocked.
    if (sigsetjmp(guard.jump, 1) == 0) {
        active_guard = &guard;
        body(context);
        active_guard = nullptr;
    }

    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &earlier_actions[i], nullptr);
    // An earlier stack of SS_DISABLE is restored as disabled.
    if (earlier_stack.ss_flags & SS_DISABLE) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
    } else {
        earlier_stack.ss_flags = 0;
        sigaltstack(&earlier_stack, nullptr);
    }
    return guard.signal == 0 ? 0 : fault_code(guard.signal);
}
