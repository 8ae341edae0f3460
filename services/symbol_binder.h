// Binding the entry points of a library loaded at run time (PC/SC, curl, the plug-ins) from a
// table: each entry names the symbols to try, in order, and the function pointer to fill.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>

#include "platform/dynlib.h"

namespace kvx {

struct Symbol {
    std::array<const char*, 4> names{};  // tried in order; unused ones are null
    void* slot = nullptr;                // the function pointer to fill (null when not found)
    bool required = true;
};

// A table entry for the function pointer *slot, found under the first of the names that the
// library exports.
template <typename F>
Symbol symbol(F* slot, const char* name, const char* second = nullptr, const char* third = nullptr,
              const char* fourth = nullptr) {
    static_assert(sizeof(F) == sizeof(void*), "a slot holds a function pointer");
    return Symbol{{name, second, third, fourth}, slot, true};
}
template <typename F> Symbol optional_symbol(F* slot, const char* name, const char* second = nullptr) {
    Symbol entry = symbol(slot, name, second);
    entry.required = false;
    return entry;
}

// Finds one symbol's address (dynlib_symbol on a handle; tests hand in stand-ins).
using SymbolLookup = std::function<void*(const char* name)>;
// Told of every attempt, so the caller logs it in its own words.
using SymbolAttempt = std::function<void(const char* name, bool found)>;

SymbolLookup symbols_of(LibHandle handle);

// Fills every slot of the table. Returns the number of required entries none of whose names
// was found (0: the library is usable).
size_t bind_symbols(const SymbolLookup& lookup, Symbol* table, size_t count, const SymbolAttempt& attempt = {});
template <size_t N>
size_t bind_symbols(const SymbolLookup& lookup, Symbol (&table)[N], const SymbolAttempt& attempt = {}) {
    return bind_symbols(lookup, table, N, attempt);
}

}  // namespace kvx
