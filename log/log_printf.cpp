#include "log/log_printf.h"

#include <cstring>
#include <string>

#include "log/log_sink.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

void escape_byte(std::string& out, uint8_t byte) {
    char escaped[4] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 15]};
    out.append(escaped, 4);
}

void quoted(std::string& out, const uint8_t* bytes, size_t count, bool escape_all) {
    out += '"';
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (!escape_all && byte >= 0x20 && byte <= 0x7E) {
            out += static_cast<char>(byte);
        } else {
            escape_byte(out, byte);
        }
    }
    out += '"';
}

void decimal(std::string& out, const LogArg* arg) {
    int64_t value = arg ? arg->as_signed() : 0;
    // Digits from the magnitude as unsigned, so that INT64_MIN needs no special case.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) out += '-';
    while (n > 0) out += digits[--n];
}

void hexadecimal(std::string& out, const LogArg* arg) {
    uint64_t value = arg ? arg->as_unsigned() : 0;
    char digits[16];
    size_t n = 0;
    do {
        digits[n++] = hex_digits[value & 15];
        value >>= 4;
    } while (value != 0);
    out += "0x";
    while (n > 0) out += digits[--n];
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

void format_into(std::string& out, const char* format, std::initializer_list<LogArg> list) {
    Arguments args(list.begin(), list.end());
    const char* p = format;
    while (*p != '\0') {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            out += p;
            return;
        }
        out.append(p, static_cast<size_t>(percent - p));
        char conversion = percent[1];
        if (conversion == '\0') {
            out += '%';
            return;
        }
        p = percent + 2;
        switch (conversion) {
        case '%':
            out += '%';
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
                out += "(null)";
            } else {
                quoted(out, text, strlen(reinterpret_cast<const char*>(text)), false);
            }
            break;
        }
        case 'P':
            // A secret: neither its bytes nor its length reach the log.
            args.take();
            args.take();
            out += "\"***\"";
            break;
        case 'p':
        case 'b':
        case 'B': {
            const auto* bytes = static_cast<const uint8_t*>(args.take_pointer());
            size_t count = count_of(args.take());
            if (bytes == nullptr && count > 0) {
                out += "(null)";
            } else {
                quoted(out, bytes, count, conversion != 'p');
            }
            break;
        }
        default:
            out += '%';
            out += conversion;
            break;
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
    if (format != nullptr) format_into(body, format, args);
    emit(body.data(), body.size(), context);
}

void log_printf_args(const char* format, std::initializer_list<LogArg> args) {
    log_open();
    if (log_is_open()) {
        char prefix[log_prefix_capacity];
        std::string record(prefix, log_prefix(prefix));
        if (format != nullptr) format_into(record, format, args);
        record += '\n';
        log_write(record.data(), record.size());
    }
    log_close();
}
