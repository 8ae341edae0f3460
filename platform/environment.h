// Environment strings.
#pragma once
#include <string>
#include <string_view>

namespace kvx {

// Replaces each %NAME% with the value of the environment variable NAME. A reference to an
// unset variable, an empty %% and a lone % stay as written; values are not expanded again.
std::string expand_environment(std::string_view text);

}  // namespace kvx
