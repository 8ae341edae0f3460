#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log/log_printf.h"

using namespace kvx;

namespace {

template <typename... Args> std::string body(const char* format, const Args&... args) {
    std::string out;
    log_format(
        format, {LogArg(args)...},
        [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
        &out);
    return out;
}

enum class Signed : int16_t { minus_two = -2 };

const unsigned char bytes_41_0a[] = {0x41, 0x0a};
const unsigned char mixed[] = {' ', '~', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xff};
const char* const null_text = nullptr;

struct Case {
    const char* name;
    std::string actual;
    const char* expected;
};

TEST(LogFormat, Conversions) {
    const Case cases[] = {
        {"plain", body("plain text"), "plain text"},
        {"percent", body("50%% done"), "50% done"},
        {"decimal", body("x=%d", -5), "x=-5"},
        {"decimal twin", body("%D", 42), "42"},
        {"hex", body("%x", 255), "0xff"},
        {"hex twin is lower case", body("%X", 255), "0xff"},
        {"hex zero", body("%x", 0), "0x0"},
        {"64-bit decimal is not cut", body("%d", uint64_t{1} << 40), "1099511627776"},
        {"64-bit hex is not cut", body("%X", uint64_t{0x123456789ab}), "0x123456789ab"},
        {"signed at its width", body("%x %x %x", int8_t{-1}, int32_t{-1}, int64_t{-1}),
         "0xff 0xffffffff 0xffffffffffffffff"},
        {"unsigned bits as %d", body("%d", uint32_t{0xFFFFFFFF}), "-1"},
        {"most negative", body("%d", INT64_MIN), "-9223372036854775808"},
        {"bool and enum", body("%d %d", true, Signed::minus_two), "1 -2"},
        {"pointer as number", body("%x", reinterpret_cast<const void*>(0x1234)), "0x1234"},
        {"string quoted and escaped", body("%s", "a\"b\n"), "\"a\"b\\x0a\""},
        {"string twin", body("%S", "ok"), "\"ok\""},
        {"empty string", body("%s", ""), "\"\""},
        {"null string", body("%s", null_text), "(null)"},
        {"bytes", body("%p", bytes_41_0a, 2), "\"A\\x0a\""},
        {"every byte escaped", body("%b", bytes_41_0a, 2), "\"\\x41\\x0a\""},
        {"every byte escaped twin", body("%B", bytes_41_0a, 2u), "\"\\x41\\x0a\""},
        {"escape boundaries", body("%p", mixed, sizeof mixed), "\" ~\"\\\\x00\\x1f\\x7f\\x80\\xff\""},
        {"count 0", body("%p|%b", bytes_41_0a, 0, bytes_41_0a, size_t{0}), "\"\"|\"\""},
        {"null bytes", body("%p %b", nullptr, 3, nullptr, 0), "(null) \"\""},
        {"negative count", body("%p", bytes_41_0a, -1), "\"\""},
        {"secret", body("%P %d", "123456", 6, 7), "\"***\" 7"},
        {"null secret", body("%P", nullptr, 4), "\"***\""},
        {"unknown conversion takes nothing", body("%q%d", 3), "%q3"},
        {"lone percent at the end", body("50%"), "50%"},
        {"missing arguments", body("%d %x %s %p"), "0 0x0 (null) \"\""},
        {"extra arguments", body("%d", 1, 2), "1"},
        {"SCardTransmit line",
         body("SCardTransmit(%X, %X, %b, %d, NULL, %X, %d)...", 0x1a, 2, bytes_41_0a, 2, 2, 0x102, 258),
         "SCardTransmit(0x1a, 0x2, \"\\x41\\x0a\", 2, NULL, 0x102, 258)..."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace
