// The constant tables of the curl library: libcurl 7.19.4's error codes, the options scripts
// may set with the argument class that decides how a value is converted, miscellaneous values
// and the information codes.
#pragma once
#include <cstddef>

namespace kvx::curl {

enum class OptionClass { number, large_number, boolean, string, string_list, callback_function, callback_data };

// The five callback kinds, each with its function option and data option.
enum class CallbackKind { write, read, progress, header, ioctl };
constexpr int callback_kind_count = 5;

struct Option {
    const char* key;  // without the OPT_ prefix
    long number;
    OptionClass kind;
};

struct NamedValue {
    const char* key;
    double value;
};

template <typename T> struct Table {
    const T* rows;
    size_t size;
    const T* begin() const { return rows; }
    const T* end() const { return rows + size; }
};

// Error names in CURLcode order: the value of each is its position.
Table<const char*> error_names();
Table<Option> options();
Table<NamedValue> misc_values();
Table<NamedValue> info_codes();

// The option with this number, nullptr when scripts may not set it.
const Option* find_option(long number);

// For a callback option: its kind. For the function option of a kind, the data option that
// goes with it, and the reverse.
CallbackKind callback_kind(long number);
long function_option(CallbackKind kind);
long data_option(CallbackKind kind);

// getinfo answer types by the libcurl information type bases.
enum class InfoType { invalid, text, integer, real, string_list, large_integer };
InfoType info_type(long long info);

}  // namespace kvx::curl
