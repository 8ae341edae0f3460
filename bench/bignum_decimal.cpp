// bignum.create from decimal text against Python's int(str), from 1024 to 131,072 bits.
#include <cstdio>
#include <random>
#include <string>

#include "script_timing.h"

int main() {
    ScriptBench bench;
    std::mt19937_64 random(131072);
    std::printf("bignum.create(decimal text) against Python's int(str), best of 7\n");
    for (int bits : {1024, 4096, 16384, 65536, 131072}) {
        // A random number of exactly `bits` bits, in hexadecimal, then its decimal text by
        // kvx's writer; reading that text back must give the same number.
        std::string hex_text = "8";
        while (hex_text.size() * 4 < static_cast<size_t>(bits)) hex_text += "0123456789ABCDEF"[random() % 16];
        bench.run("H = '" + hex_text +
                  "' D = bignum.tostring(bignum.create('0x' .. H), 10, true)"
                  " assert(bignum.tostring(bignum.create(D), 16, true) == H, 'decimal text read back wrongly')");
        lua_State* L = bench.state();
        lua_getglobal(L, "D");
        std::string decimal = lua_tostring(L, -1);
        lua_pop(L, 1);
        std::string peer_check = "import sys\nsys.set_int_max_str_digits(0)\nD = '" + decimal + "'\n";
        std::string peer_hex = run_capture({python_program(), "-c", peer_check + "print('%X' % int(D))"});
        if (peer_hex != hex_text + "\n") {
            std::fprintf(stderr, "Python reads the text as another number at %d bits\n", bits);
            return 1;
        }
        double ours = bench.seconds_per_call("local create, D = bignum.create, D", "create(D)");
        double peer = python_seconds_per_call(peer_check, "int(D)");
        char label[64];
        std::snprintf(label, sizeof label, "%d bits (%zu digits)", bits, decimal.size());
        report_ratio(label, ours, "Python", peer);
    }
    return 0;
}
