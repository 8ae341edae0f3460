// der.parse of a certificate of about 2 KiB: the reader over every object (descending into
// constructed ones) next to the same walk with OpenSSL's ASN1_get_object, and the script call.
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <glob.h>
#include <string>
#include <string_view>

#include "libex/der/der.h"
#include "libex/libraries.h"
#include "timing.h"

using namespace kvx;
using namespace kvx::der;

namespace {

// The first system CA certificate whose DER form is between 1.5 and 2.5 KiB.
std::string certificate() {
    glob_t found{};
    std::string der;
    // An empty string means no match, both here and after the loop; main turns it into an error
    // message.
    if (glob("/etc/ssl/certs/*.pem", 0, nullptr, &found) != 0) return der;
    for (size_t i = 0; i < found.gl_pathc && der.empty(); ++i) {
        FILE* f = std::fopen(found.gl_pathv[i], "r");
        if (f == nullptr) continue;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        unsigned char* bytes = nullptr;
        // With a null pointer passed in, i2d_X509 allocates the buffer itself and returns its
        // length. A file that did not parse gets -1 and fails the range test below.
        int n = x ? i2d_X509(x, &bytes) : -1;
        if (n >= 1536 && n <= 2560) der.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
        // Both free functions accept null, so a file that did not parse takes the same path as one
        // that did.
        OPENSSL_free(bytes);
        X509_free(x);
    }
    globfree(&found);
    return der;
}

// Counts the objects at this level and, by recursion, those nested in constructed ones. Offsets
// are relative to the view given to this call's reader, so the content is cut from data and not
// from the whole certificate.
size_t walk_all(std::string_view data) {
    kvx::der::Reader reader(data);
    kvx::der::Object o;
    size_t count = 0;
    while (reader.next(&o)) {
        ++count;
        // The constructed bit is in the identifier's first byte.
        const uint32_t first = o.tag >> (8 * (kvx::der::identifier_size(o.tag) - 1));
        // Bit 0x20 marks a constructed object. A one-byte tag 0x30 is not shifted; a two-byte tag
        // 0x7F49 is shifted by 8 to 0x7F, and both have the bit set.
        if (first & 0x20) count += walk_all(data.substr(o.offset, o.size));
    }
    return count;
}

size_t walk_all_openssl(const unsigned char* p, long size) {
    size_t count = 0;
    const unsigned char* end = p + size;
    while (p < end) {
        long length;
        int tag, xclass;
        // Moves p past the header to the content, so after the optional descent p += length lands
        // on the next object. Bit 0x80 of the result reports an error and ends this level.
        int r = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
        if (r & 0x80) break;
        ++count;
        if (r & V_ASN1_CONSTRUCTED) count += walk_all_openssl(p, length);
        p += length;
    }
    return count;
}

template <typename F> double time_us(F&& f, int calls) { return best_seconds_per_call(f, calls) * 1e6; }

}  // namespace

int main() {
    const std::string der = certificate();
    if (der.empty()) {
        std::puts("no certificate of about 2 KiB in /etc/ssl/certs");
        return 1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // Equal counts show that both walks visit the same number of objects, which makes their times
    // comparable.
    size_t objects = walk_all(der);
    if (objects != walk_all_openssl(bytes, static_cast<long>(der.size()))) {
        std::puts("object counts differ");
        return 1;
    }
    volatile size_t sink = 0;
    double ours = time_us([&] { sink = sink + walk_all(der); }, 20000);
    double peer = time_us([&] { sink = sink + walk_all_openssl(bytes, static_cast<long>(der.size())); }, 20000);
    // Times are in microseconds, so the rate is mib / (us / 1e6): 2048 bytes in 1 us is about 1953
    // MiB/s.
    double mib = static_cast<double>(der.size()) / (1 << 20);
    std::printf("DER walk of a %zu-byte certificate, %zu objects (best of 7 rounds)\n", der.size(), objects);
    std::printf("%-30s kvx %7.3f us (%6.0f MiB/s)  ASN1_get_object %7.3f us  ratio ASN1_get_object/kvx %.2f\n",
                "every object (core)", ours, mib / (ours / 1e6), peer, peer / ours);

    // Through the interpreter: der.parse of the whole certificate and of its first object's
    // content (the table building and value strings are the script-side cost).
    lua_State* L = luaL_newstate();
    lua_pushcfunction(L, luaopen_der);
    lua_call(L, 0, 0);
    // From here the stack holds the der table at 1, parse at 2, the whole certificate at 3 and the
    // first object's content at 4. The indices below rely on this push order.
    lua_getglobal(L, "der");
    lua_getfield(L, -1, "parse");
    lua_pushlstring(L, der.data(), der.size());
    // A certificate is one outer SEQUENCE, so the content of objects[0] is the run of objects
    // directly inside it, and parsing that gives more than one entry.
    kvx::der::Walk top = kvx::der::walk(der);
    lua_pushlstring(L, der.data() + top.objects[0].offset, top.objects[0].size);
    const int parse = 2, whole = 3, content = 4;
    auto call = [&](int arg) {
        lua_pushvalue(L, parse);
        lua_pushvalue(L, arg);
        lua_pushboolean(L, 1);
        lua_call(L, 2, 1);
        lua_pop(L, 1);
    };
    double lua_whole = time_us([&] { call(whole); }, 20000);
    double lua_content = time_us([&] { call(content); }, 20000);
    std::printf("%-30s kvx %7.3f us (%6.0f MiB/s)\n", "der.parse, top level", lua_whole, mib / (lua_whole / 1e6));
    std::printf("%-30s kvx %7.3f us (%6.0f MiB/s)\n", "der.parse, first content", lua_content,
                mib / (lua_content / 1e6));
    lua_close(L);
    return 0;
}
