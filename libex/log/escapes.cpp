/*
 * Filters a log text in one pass; each input byte adds at most one output byte.
 */
#include "libex/log/escapes.h"

namespace kvx::log {

std::string remove_log_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (++i == text.size()) break;
        }
        out += text[i];
    }
    return out;
}

}  // namespace kvx::log
