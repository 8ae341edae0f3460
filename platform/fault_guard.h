// Calls into foreign code (PKCS#11 modules) under a guard, so that a processor fault inside
// them becomes a result the caller can report instead of the end of the process.
#pragma once
#include <cstdint>
#include <type_traits>

namespace kvx {

// The codes a caught fault gives, bit 31 set, as the modules' callers have always seen them.
inline constexpr uint32_t fault_access_violation = 0xC0000005;     // SIGSEGV, SIGBUS
inline constexpr uint32_t fault_illegal_instruction = 0xC000001D;  // SIGILL
inline constexpr uint32_t fault_divide_by_zero = 0xC0000094;       // SIGFPE

// Calls body(context) with handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE running on an
// alternate signal stack. Returns 0 when body returned, else the fault code. At a fault body
// is abandoned where it stands (siglongjmp), so it must hold nothing that needs a destructor:
// only the foreign call itself belongs inside. An exception that leaves body passes on to the
// caller with the guard disarmed. A fault outside a guarded call goes to the action that was
// in place before the handlers were installed: a crash in kvx's own code still ends the
// process with the signal. A thread without an alternate signal stack keeps the one the guard
// gives it. One thread at a time uses the guard.
//
// The handlers stay installed while a FaultHandlerScope exists anywhere in the process (a
// loaded module holds one), so a guarded call costs no system call; without one, each call
// installs and restores them itself. Code that replaces these handlers while a scope exists
// is not supported: its handlers are overwritten when the last scope ends.
uint32_t run_fault_guarded(void (*body)(void*), void* context);

template <typename F> uint32_t fault_guarded(F&& body) {
    using Body = std::remove_reference_t<F>;
    return run_fault_guarded([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

// The explicit form of a FaultHandlerScope, for holders whose lifetime is not a C++ scope:
// every acquire is matched by one release.
void acquire_fault_handlers();
void release_fault_handlers();

// One hold on the process's guard handlers: the first installs them, the last one to end
// restores the earlier ones.
class FaultHandlerScope {
public:
    FaultHandlerScope() { acquire_fault_handlers(); }
    ~FaultHandlerScope() { release_fault_handlers(); }
    FaultHandlerScope(const FaultHandlerScope&) = delete;
    FaultHandlerScope& operator=(const FaultHandlerScope&) = delete;
};

}  // namespace kvx
