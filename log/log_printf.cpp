#include "log/log_printf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "log/log_record.h"
#include "log/log_sink.h"

namespace kvx {

namespace {

const char hex_digits[] = "0123456789abcdef";

// Where a record body goes: a string (log_format), or the open log through a fixed buffer
// (log_printf), so that a record of any size takes no memory while the log is held.
class StringOut {
public:
    explicit StringOut(std::string& text) : text_(text) {}
    void append(const char* data, size_t size) { text_.append(data, size); }
    void push(char c) { text_ += c; }

private:
    std::string& text_;
};

class LogOut {
public:
    ~LogOut() { flush(); }
    void append(const char* data, size_t size) {
        while (size > 0) {
            if (used_ == sizeof buffer_) flush();
            size_t n = std::min(size, sizeof buffer_ - used_);
            memcpy(buffer_ + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
        }
    }
    void push(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void flush() {
        log_write(buffer_, used_);
        used_ = 0;
    }

private:
    char buffer_[4096];
    size_t used_ = 0;
};

template <typename Out> void escape_byte(Out& out, uint8_t byte) {
    const char escaped[4] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 15]};
    out.append(escaped, 4);
}

template <typename Out> void quoted(Out& out, const uint8_t* bytes, size_t count, bool escape_all) {
    out.push('"');
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (!escape_all && byte >= 0x20 && byte <= 0x7E) {
            out.push(static_cast<char>(byte));
        } else {
            escape_byte(out, byte);
        }
    }
    out.push('"');
}

template <typename Out> void decimal(Out& out, const LogArg* arg) {
    int64_t value = arg ? arg->as_signed() : 0;
    // Digits from the magnitude as unsigned, so that INT64_MIN needs no special case.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[24];
    size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--n] = '-';
    out.append(digits + n, sizeof digits - n);
}

template <typename Out> void hexadecimal(Out& out, const LogArg* arg) {
    uint64_t value = arg ? arg->as_unsigned() : 0;
    char digits[18];
    size_t n = sizeof digits;
    do {
        digits[--n] = hex_digits[value & 15];
        value >>= 4;
    } while (value != 0);
    digits[--n] = 'x';
    digits[--n] = '0';
    out.append(digits + n, sizeof digits - n);
}

size_t count_of(const LogArg* arg) {
    if (arg == nullptr || arg->is_pointer()) return 0;
    if (arg->is_signed() && arg->as_signed() < 0) return 0;
    return static_cast<size_t>(arg->as_unsigned());
}

class Arguments {
public:
    Arguments(const LogArg* begin, const LogArg* end) : next_(begin), end_(end) {}
    const LogArg* take() { return next_ != end_ ? next_++ : nullptr; }
    const void* take_pointer() {
        const LogArg* arg = take();
        return arg ? arg->pointer() : nullptr;
    }

private:
    const LogArg* next_;
    const LogArg* end_;
};

template <typename Out> void format_into(Out& out, const char* format, std::initializer_list<LogArg> list) {
    Arguments args(list.begin(), list.end());
    const char* p = format;
    while (*p != '\0') {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            out.append(p, strlen(p));
            return;
        }
        out.append(p, static_cast<size_t>(percent - p));
        char conversion = percent[1];
        if (conversion == '\0') {
            out.push('%');
            return;
        }
        p = percent + 2;
        switch (conversion) {
        case '%':
            out.push('%');
            break;
        case 'd':
        case 'D':
            decimal(out, args.take());
            break;
        case 'x':
        case 'X':
            hexadecimal(out, args.take());
            break;
        case 's':
        case 'S': {
            const auto* text = static_cast<const uint8_t*>(args.take_pointer());
            if (text == nullptr) {
                out.append("(null)", 6);
            } else {
                quoted(out, text, strlen(reinterpret_cast<const char*>(text)), false);
            }
            break;
        }
        case 'P':
            // A secret: neither its bytes nor its length reach the log.
            args.take();
            args.take();
            out.append("\"***\"", 5);
            break;
        case 'p':
        case 'b':
        case 'B': {
            const auto* bytes = static_cast<const uint8_t*>(args.take_pointer());
            size_t count = count_of(args.take());
            if (bytes == nullptr && count > 0) {
                out.append("(null)", 6);
            } else {
                quoted(out, bytes, count, conversion != 'p');
            }
            break;
        }
        default: {
            const char unknown[2] = {'%', conversion};
            out.append(unknown, 2);
            break;
        }
        }
    }
}

}  // namespace

int64_t LogArg::as_signed() const {
    if (kind_ == Kind::Pointer) return static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer_));
    if (width_ >= 8) return static_cast<int64_t>(bits_);
    unsigned shift = 64 - 8 * width_;
    return static_cast<int64_t>(bits_ << shift) >> shift;
}

uint64_t LogArg::as_unsigned() const {
    if (kind_ == Kind::Pointer) return reinterpret_cast<uintptr_t>(pointer_);
    if (width_ >= 8) return bits_;
    return bits_ & ((uint64_t{1} << (8 * width_)) - 1);
}

void log_format(const char* format, std::initializer_list<LogArg> args, void (*emit)(const char*, size_t, void*),
                void* context) {
    std::string body;
    StringOut out(body);
    if (format != nullptr) format_into(out, format, args);
    emit(body.data(), body.size(), context);
}

void log_printf_args(const char* caller, const char* format, std::initializer_list<LogArg> args) {
    if (!log_may_write()) return;
    LogRecord record;
    if (!record.is_open()) return;
    if (caller != nullptr) record.write_caller(caller);
    LogOut out;
    if (format != nullptr) format_into(out, format, args);
    out.push('\n');
}

}  // namespace kvx
