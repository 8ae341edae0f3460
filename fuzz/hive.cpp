// Reads arbitrary text as a registry hive (hives are edited by hand). A hive that parses is
// written out again; what kvx writes must parse, give the same text once more, and hold the
// same values.
#include "platform/registry_hive.h"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void same_tree(const kvx::registry::Key& a, const kvx::registry::Key& b) {
    require(kvx::registry::names_equal(a.name, b.name));
    require(a.values.size() == b.values.size() && a.subkeys.size() == b.subkeys.size());
    for (size_t i = 0; i < a.values.size(); ++i) {
        require(a.values[i].name == b.values[i].name && a.values[i].type == b.values[i].type);
        require(a.values[i].data == b.values[i].data);
    }
    for (size_t i = 0; i < a.subkeys.size(); ++i) same_tree(a.subkeys[i], b.subkeys[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kvx::registry::Key root;
    kvx::registry::ParseError error;
    if (!kvx::registry::parse_hive(text, &root, &error)) {
        require(error.line >= 1 && !error.message.empty());
        return 0;
    }
    std::string written = kvx::registry::format_hive(root, "fuzz");
    kvx::registry::Key again;
    require(kvx::registry::parse_hive(written, &again, &error));
    require(kvx::registry::format_hive(again, "fuzz") == written);
    same_tree(root, again);
    return 0;
}
