#include "libex/p11wrap/guarded_call.h"

#include <cstring>

#include "log/log_printf.h"

namespace kvx::p11wrap {

namespace {

const char* file_name(const char* path) {
    const char* name = std::strrchr(path, '/');
    return name ? name + 1 : path;
}

}  // namespace

void GuardedSequence::copy_text(char (&to)[exception_text_size], const char* text) {
    if (text == nullptr) return;
    std::strncpy(to, text, exception_text_size - 1);
    to[exception_text_size - 1] = '\0';
}

void GuardedSequence::log_fault(const char* file, int line) const {
    log_printf("EXIT_P11: !!!!catched EXCEPTION 0x%x! File:%s, line:%d", fault_, file_name(file), line);
}

void GuardedSequence::log_exception(const char* file, int line, const char* what) const {
    if (*what != '\0') {
        log_printf("EXIT_P11: !!!!module threw a C++ exception: %s! File:%s, line:%d", what, file_name(file), line);
    } else {
        log_printf("EXIT_P11: !!!!module threw a C++ exception! File:%s, line:%d", file_name(file), line);
    }
}

}  // namespace kvx::p11wrap
