#include "platform/fault_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unwind.h>

#include <cstddef>
#include <mutex>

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
alignas(16) thread_local unsigned char signal_stack[signal_stack_size];

// How many holds there are on the handlers; they are installed while there is one.
std::mutex holders_mutex;
size_t holders = 0;
// What was installed before; a fault outside a guarded call is handed to it.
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

// Does what the earlier action would have done, leaving the guard's handler in place for the
// module calls still to come. A default (or, for a fault of an instruction, ignored) action
// is put back to end the process: a fault meets it when the instruction runs again, a sent
// signal is raised once more and arrives when this handler returns.
void pass_to_earlier_action(int signal, siginfo_t* info, void* ucontext) {
    const struct sigaction* earlier = nullptr;
    for (size_t i = 0; i < signal_count; ++i) {
        if (guarded_signals[i] == signal) earlier = &earlier_actions[i];
    }
    if (earlier == nullptr) return;
    const bool sent = info == nullptr || info->si_code <= 0;
    if (earlier->sa_flags & SA_SIGINFO) {
        earlier->sa_sigaction(signal, info, ucontext);
        return;
    }
    if (earlier->sa_handler == SIG_IGN && sent) return;
    if (earlier->sa_handler != SIG_DFL && earlier->sa_handler != SIG_IGN) {
        earlier->sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (sent) raise(signal);
}

void on_fault(int signal, siginfo_t* info, void* ucontext) {
    Guard* guard = active_guard;
    if (guard == nullptr) {
        pass_to_earlier_action(signal, info, ucontext);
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
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &action, &earlier_actions[i]);
}

void restore_handlers() {
    for (size_t i = 0; i < signal_count; ++i) sigaction(guarded_signals[i], &earlier_actions[i], nullptr);
}

_Unwind_Reason_Code stop_at_first_frame(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// kvx may carry its own copy of the C++ unwinder (the static run-time), which fills its table
// of register sizes only when it first unwinds. An exception that a module throws is unwound
// by the module's copy, which calls kvx's copy for kvx's frames; before any unwinding in kvx
// that copy finds the table empty and aborts. A walk of one frame fills it.
void ready_unwinder() {
    static std::once_flag once;
    std::call_once(once, [] { _Unwind_Backtrace(stop_at_first_frame, nullptr); });
}

// Whatever way body leaves run_fault_guarded, the guard of this thread is off.
struct Disarm {
    ~Disarm() { active_guard = nullptr; }
};

}  // namespace

void acquire_fault_handlers() {
    std::lock_guard<std::mutex> lock(holders_mutex);
    if (holders++ == 0) {
        ready_unwinder();
        install_handlers();
    }
}

void release_fault_handlers() {
    std::lock_guard<std::mutex> lock(holders_mutex);
    if (holders == 0) return;
    if (--holders == 0) restore_handlers();
}

uint32_t run_fault_guarded(void (*body)(void*), void* context) {
    if (active_guard != nullptr) {
        // Already inside a guarded call on this thread: its guard covers this one too.
        body(context);
        return 0;
    }
    ensure_signal_stack();
    FaultHandlerScope hold;
    Guard guard;
    Disarm disarm;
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
    return guard.signal == 0 ? 0 : fault_code(guard.signal);
}

}  // namespace kvx
