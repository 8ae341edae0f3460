// The record writer of every native library: one call writes one log record.
//
//   log_printf("SCardConnect(%X, %s)...", context, reader);
//   log_caller_printf("SCardConnect", "%X", result);   // "SCardConnect(): 0x..."
//   log_printf("apdu: %b", apdu.data(), apdu.size());
//
// Conversions: %d %D decimal; %x %X "0x" + lower-case hex; %s %S quoted, escaped text;
// %p (pointer, count) quoted, escaped bytes; %P (pointer, count) a secret, shown as "***";
// %b %B (pointer, count) every byte escaped; %% one percent. Integers print at their own
// width, so 64-bit handles are never cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace kvx {

// One argument of log_printf. Only integers, enums, pointers and C strings convert, so a
// wrong argument (a std::string, a double) is a compile error.
class LogArg {
public:
    template <typename T, typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value, int>::type = 0>
    LogArg(T value)
        : kind_(Kind::Integer), bits_(static_cast<uint64_t>(value)), width_(sizeof(T)), signed_(is_signed_value<T>()) {}
    LogArg(const char* text) : kind_(Kind::Pointer), pointer_(text), width_(sizeof(void*)) {}
    LogArg(const unsigned char* bytes) : kind_(Kind::Pointer), pointer_(bytes), width_(sizeof(void*)) {}
    LogArg(const void* pointer) : kind_(Kind::Pointer), pointer_(pointer), width_(sizeof(void*)) {}
    LogArg(std::nullptr_t) : kind_(Kind::Pointer), pointer_(nullptr), width_(sizeof(void*)) {}

    bool is_pointer() const { return kind_ == Kind::Pointer; }
    const void* pointer() const { return kind_ == Kind::Pointer ? pointer_ : nullptr; }
    // The value as a signed or unsigned number of its own width (a pointer gives its address).
    int64_t as_signed() const;
    uint64_t as_unsigned() const;
    bool is_signed() const { return kind_ == Kind::Integer && signed_; }

private:
    template <typename T> static constexpr bool is_signed_value() {
        if constexpr (std::is_enum<T>::value) {
            return std::is_signed<typename std::underlying_type<T>::type>::value;
        } else {
            return std::is_signed<T>::value;
        }
    }

    enum class Kind { Integer, Pointer };
    Kind kind_;
    uint64_t bits_ = 0;
    const void* pointer_ = nullptr;
    unsigned width_;
    bool signed_ = false;
};

// Formats one record body into text (no prefix, no line end); the arguments are consumed
// left to right. %d prints its argument as a signed number of the argument's own width, %x
// as an unsigned one. A null pointer prints (null) unquoted, except under %P and with a
// count of 0; a missing argument counts as 0 or a null pointer; a negative count as 0; a
// format ending in a lone "%" ends with "%".
void log_format(const char* format, std::initializer_list<LogArg> args, void (*emit)(const char*, size_t, void*),
                void* context);

// One record; with a caller, the body follows "caller(): ".
void log_printf_args(const char* caller, const char* format, std::initializer_list<LogArg> args);

template <typename... Args> void log_printf(const char* format, const Args&... args) {
    log_printf_args(nullptr, format, {LogArg(args)...});
}

// The "caller(): ..." lines of the PC/SC, PKCS#11 and curl code, the name taken as it is:
//   log_caller_printf("load_library_from_own_folder", "current directory: %s", folder);
template <typename... Args> void log_caller_printf(const char* caller, const char* format, const Args&... args) {
    log_printf_args(caller, format, {LogArg(args)...});
}

}  // namespace kvx
