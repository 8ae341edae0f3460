// Calls into a PKCS#11 module under the fault guard. A fault becomes the call's result (the
// fault code, bit 31 set), is logged with the place of the call, and ends the sequence: the
// sequence's later calls are skipped and answer the same code. The guard's signal handlers
// stay installed from the sequence's first call to its end.
#pragma once
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>

#include "platform/fault_guard.h"

namespace kvx::p11wrap {

class GuardedSequence {
public:
    template <typename F> CK_RV call(const char* file, int line, F&& module_call) {
        if (fault_ != 0) return fault_;
        if (!handlers_) handlers_.emplace();
        // Only the module call runs inside the guard: nothing there needs a destructor.
        CK_RV rv = CKR_OK;
        const uint32_t code = fault_guarded([&] { rv = module_call(); });
        if (code == 0) return rv;
        fault_ = code;
        log_fault(file, line);
        return fault_;
    }

    bool faulted() const { return fault_ != 0; }

private:
    void log_fault(const char* file, int line) const;

    CK_RV fault_ = 0;
    // Installed at the first call, restored when the sequence ends.
    std::optional<FaultHandlerScope> handlers_;
};

}  // namespace kvx::p11wrap

// The guarded call of one module function, for example
//   P11_CALL(sequence, functions->C_Logout(session))
#define P11_CALL(sequence, expression) (sequence).call(__FILE__, __LINE__, [&]() -> CK_RV { return (expression); })
