// der.build as scripts call it: a tag number (whole, fractional, negative, past three bytes)
// and up to six pieces of content. What it returns is read back by a decoder of our own,
// written from X.690: one identifier of one to three bytes that is the tag's big-endian
// bytes, a definite length in its shortest form, then exactly the pieces joined. What it
// refuses raises one of its three messages, and a one-byte low tag is never refused.
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libex/libraries.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Reads one whole object; false when the bytes are not exactly one well-formed object.
bool decode(std::string_view bytes, uint32_t* tag, std::string_view* content) {
    size_t at = 0;
    if (bytes.empty()) return false;
    uint32_t identifier = static_cast<uint8_t>(bytes[at++]);
    if ((identifier & 0x1F) == 0x1F) {
        // High tag number form: base-128 digits, the last with bit 8 clear, the first not a
        // leading zero (0x80), which X.690 forbids.
        for (int digits = 0;; ++digits) {
            if (at >= bytes.size() || digits == 2) return false;
            const auto digit = static_cast<uint8_t>(bytes[at++]);
            if (digits == 0 && digit == 0x80) return false;
            identifier = identifier << 8 | digit;
            if (!(digit & 0x80)) break;
        }
    }
    if (at >= bytes.size()) return false;
    const auto first = static_cast<uint8_t>(bytes[at++]);
    uint64_t length = first;
    if (first == 0x80 || first == 0xFF) return false;
    if (first > 0x80) {
        const size_t count = first & 0x7F;
        if (count > 4 || bytes.size() - at < count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | static_cast<uint8_t>(bytes[at++]);
        // Shortest form: no leading zero byte, and nothing the short form could carry.
        if (static_cast<uint8_t>(bytes[at - count]) == 0 || length < 0x80) return false;
    }
    if (bytes.size() - at != length) return false;
    *tag = identifier;
    *content = bytes.substr(at);
    return true;
}

struct Call {
    double tag;
    std::string pieces[6];
    int count = 0;
    std::string joined;
};

Call read_call(const uint8_t* data, size_t size) {
    Call call;
    size_t at = 0;
    auto byte = [&] { return at < size ? data[at++] : uint8_t{0}; };
    const uint8_t mode = byte();
    uint32_t number = byte();
    if (mode & 1) number = number << 8 | byte();
    if (mode & 2) number = number << 8 | byte();
    call.tag = number;
    if (mode & 4) call.tag += 0.75;             // truncated toward zero
    if (mode & 8) call.tag = -call.tag - 1;     // never a tag
    if (mode & 16) call.tag += 16777216.0 * 2;  // past three bytes
    call.count = (mode >> 5) % 7;
    for (int i = 0; i < call.count; ++i) {
        // Mostly short pieces; now and then one long enough for a multi-byte length.
        size_t length = byte();
        if (length == 0xFF) length = 200 + 40 * byte();
        call.pieces[i].assign(reinterpret_cast<const char*>(data) + (at < size ? at : size),
                              std::min(length, at < size ? size - at : 0));
        at += call.pieces[i].size();
        call.joined += call.pieces[i];
    }
    return call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lua_State* L = [] {
        lua_State* state = luaL_newstate();
        lua_pushcfunction(state, luaopen_der);
        lua_call(state, 0, 0);
        return state;
    }();
    const Call call = read_call(data, size);
    lua_settop(L, 0);
    lua_getglobal(L, "der");
    lua_getfield(L, -1, "build");
    lua_pushnumber(L, call.tag);
    for (int i = 0; i < call.count; ++i) lua_pushlstring(L, call.pieces[i].data(), call.pieces[i].size());
    const bool built = lua_pcall(L, 1 + call.count, 1, 0) == 0;
    const double whole = std::trunc(call.tag);
    if (built) {
        size_t length = 0;
        const char* bytes = lua_tolstring(L, -1, &length);
        uint32_t tag = 0;
        std::string_view content;
        require(bytes != nullptr && decode(std::string_view(bytes, length), &tag, &content));
        require(whole >= 0 && tag == static_cast<uint32_t>(whole));
        require(content == call.joined);
    } else {
        const char* message = lua_tostring(L, -1);
        require(message != nullptr);
        const std::string_view text = message;
        require(text == "bad tag number" || text == "unsupported high tag number" || text == "der object too long");
        const bool low_tag = whole >= 0 && whole <= 0xFF && (static_cast<uint32_t>(whole) & 0x1F) != 0x1F;
        require(!low_tag);
    }
    lua_settop(L, 0);
    return 0;
}
