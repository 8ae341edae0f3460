#include "services/symbol_binder.h"

namespace kvx {

SymbolLookup symbols_of(LibHandle handle) {
    return [handle](const char* name) { return dynlib_symbol(handle, name); };
}

size_t bind_symbols(const SymbolLookup& lookup, Symbol* table, size_t count, const SymbolAttempt& attempt) {
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        Symbol& entry = table[i];
        void* address = nullptr;
        for (const char* name : entry.names) {
            if (name == nullptr) break;
            address = lookup(name);
            if (attempt) attempt(name, address != nullptr);
            if (address != nullptr) break;
        }
        // dlsym hands back data pointers; POSIX guarantees they convert to function pointers.
        std::memcpy(entry.slot, &address, sizeof address);
        if (address == nullptr && entry.required) ++missing;
    }
    return missing;
}

}  // namespace kvx
