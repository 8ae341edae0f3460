#include "platform/environment.h"

#include <cstdlib>

namespace kvx {

std::string expand_environment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string_view::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text, i, open - i);
        std::string name(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : getenv(name.c_str());
        if (value != nullptr) {
            out += value;
        } else {
            out.append(text, open, close - open + 1);
        }
        i = close + 1;
    }
    out.append(text, i, std::string_view::npos);
    return out;
}

}  // namespace kvx
