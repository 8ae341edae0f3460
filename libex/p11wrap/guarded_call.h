// Calls into a PKCS#11 module under the fault guard. A fault becomes the call's result (the
// fault code, bit 31 set), is logged with the place of the call, and ends the sequence: the
// sequence's later calls are skipped and answer the same code. A C++ exception that a module
// lets out of its C interface is stopped here the same way and answers CKR_GENERAL_ERROR.
#pragma once
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <exception>

#include "platform/fault_guard.h"

namespace kvx::p11wrap {

class GuardedSequence {
public:
    template <typename F> CK_RV call(const char* file, int line, F&& module_call) {
        if (fault_ != 0) return fault_;
        // Only the module call runs inside the guard: nothing there needs a destructor, so
        // an exception's text is copied to a fixed buffer.
        CK_RV rv = CKR_OK;
        bool threw = false;
        char what[exception_text_size] = "";
        const uint32_t code = fault_guarded([&] {
            try {
                rv = module_call();
            } catch (const std::exception& exception) {
                threw = true;
                copy_text(what, exception.what());
            } catch (...) {
                // Not a Lua call: whatever the module threw is the module's, and stops here.
                threw = true;
            }
        });
        if (code == 0 && !threw) return rv;
        fault_ = code != 0 ? code : CKR_GENERAL_ERROR;
        if (code != 0) {
            log_fault(file, line);
        } else {
            log_exception(file, line, what);
        }
        return fault_;
    }

    bool faulted() const { return fault_ != 0; }

private:
    static constexpr size_t exception_text_size = 128;
    static void copy_text(char (&to)[exception_text_size], const char* text);
    void log_fault(const char* file, int line) const;
    void log_exception(const char* file, int line, const char* what) const;

    CK_RV fault_ = 0;
};

}  // namespace kvx::p11wrap

// The guarded call of one module function, for example
//   P11_CALL(sequence, functions->C_Logout(session))
#define P11_CALL(sequence, expression) (sequence).call(__FILE__, __LINE__, [&]() -> CK_RV { return (expression); })
