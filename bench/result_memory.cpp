// Peak memory of large script results: sm.des3_enc, sm.aes_enc_cbc and bin.b64enc of 64 MiB,
// each next to Python (Cryptodome's DES3 and AES, base64.b64encode). The figure is how far the call raises the
// process's peak resident memory above what it held before, as a multiple of the result.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "script_timing.h"

namespace {

constexpr size_t kInput = size_t{64} << 20;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Resets the peak to the current resident size (Linux's clear_refs "5").
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Rise {
    double result_mib;
    double peak_rise_mib;
};

Rise kvx_rise(const char* call) {
    ScriptBench bench;
    lua_State* L = bench.state();
    {
        std::string input(kInput, '\x5a');
        lua_pushlstring(L, input.data(), input.size());
    }
    lua_setglobal(L, "D");
    bench.run("K = '0123456789abcdefFEDCBA98'");
    lua_gc(L, LUA_GCCOLLECT, 0);
    malloc_trim(0);
    reset_peak();
    long before = status_kib("VmRSS:");
    bench.run(std::string("R = ") + call);
    long peak = status_kib("VmHWM:");
    lua_getglobal(L, "R");
    double result = static_cast<double>(lua_objlen(L, -1)) / (1 << 20);
    lua_pop(L, 1);
    return {result, static_cast<double>(peak - before) / 1024};
}

Rise python_rise(const std::string& setup, const std::string& call) {
    const std::string program = "import sys\n" + setup + "\nD = b'\\x5a' * " + std::to_string(kInput) +
                                "\ndef kib(field):\n"
                                "    for line in open('/proc/self/status'):\n"
                                "        if line.startswith(field): return int(line.split()[1])\n"
                                "open('/proc/self/clear_refs', 'w').write('5')\n"
                                "before = kib('VmRSS:')\n"
                                "R = " +
                                call +
                                "\n"
                                "print(len(R) / 2**20, (kib('VmHWM:') - before) / 1024)\n";
    std::string out = run_capture({python_program(), "-c", program});
    Rise rise{};
    std::sscanf(out.c_str(), "%lf %lf", &rise.result_mib, &rise.peak_rise_mib);
    return rise;
}

void report(const char* what, Rise ours, Rise peer) {
    std::printf(
        "%-30s result %6.1f MiB  peak rise kvx %6.1f MiB (%.2fx result)  Python %6.1f MiB (%.2fx)"
        "  ratio kvx/Python %.2f\n",
        what, ours.result_mib, ours.peak_rise_mib, ours.peak_rise_mib / ours.result_mib, peer.peak_rise_mib,
        peer.peak_rise_mib / peer.result_mib, ours.peak_rise_mib / peer.peak_rise_mib);
}

}  // namespace

int main() {
    std::printf("Peak memory of 64 MiB results\n");
    report("sm.des3_enc", kvx_rise("sm.des3_enc(K, D)"),
           // Python's side pads nothing: padding there would copy the input first.
           python_rise("from Cryptodome.Cipher import DES3\nK = b'0123456789abcdefFEDCBA98'",
                       "DES3.new(K, DES3.MODE_CBC, iv=bytes(8)).encrypt(D)"));
    report("sm.aes_enc_cbc", kvx_rise("sm.aes_enc_cbc(K:sub(1, 16), D)"),
           python_rise("from Cryptodome.Cipher import AES\nK = b'0123456789abcdef'",
                       "AES.new(K, AES.MODE_CBC, iv=bytes(16)).encrypt(D)"));
    report("bin.b64enc", kvx_rise("bin.b64enc(D)"), python_rise("import base64", "base64.b64encode(D)"));
    return 0;
}
