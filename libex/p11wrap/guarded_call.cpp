#include "libex/p11wrap/guarded_call.h"

#include <cstring>

#include "log/log_printf.h"

namespace kvx::p11wrap {

void GuardedSequence::log_fault(const char* file, int line) const {
    const char* name = std::strrchr(file, '/');
    log_printf("EXIT_P11: !!!!catched EXCEPTION 0x%x! File:%s, line:%d", fault_, name ? name + 1 : file, line);
}

}  // namespace kvx::p11wrap
