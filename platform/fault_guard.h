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
// only the foreign call itself belongs inside. The handlers that were in place before are
// back when this returns (or when the enclosing FaultHandlerScope ends), so a fault outside a
// guarded call keeps its earlier action: a crash in kvx's own code still ends the process
// with the signal. A thread without an alternate signal stack keeps the one the guard gives
// it. One thread at a time uses the guard.
uint32_t run_fault_guarded(void (*body)(void*), void* context);

template <typename F> uint32_t fault_guarded(F&& body) {
    using Body = std::remove_reference_t<F>;
    return run_fault_guarded([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

// Keeps the guard's handlers installed for its lifetime, so that the guarded calls of one
// sequence do not each install and restore them. A fault in the caller's own code between
// those calls is handed to the earlier action all the same.
class FaultHandlerScope {
public:
    FaultHandlerScope();
    ~FaultHandlerScope();
    FaultHandlerScope(const FaultHandlerScope&) = delete;
    FaultHandlerScope& operator=(const FaultHandlerScope&) = delete;

private:
    bool installed_here_;
};

}  // namespace kvx
