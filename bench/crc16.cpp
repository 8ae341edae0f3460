// crc16 of 1 MiB: the table-driven register next to the bitwise definition it replaces.
#include <cstdio>
#include <vector>

#include "libex/bin/crc16.h"
#include "platform/random.h"
#include "timing.h"

using namespace kvx;
using namespace kvx::bin;

namespace {

// Checks that kvx's crc16 and this bit-by-bit version agree on one random buffer, then times both
// on it. The register starts at 0xFFFF; each byte is XORed into its high half and shifted out over
// eight steps.
uint16_t bitwise_crc16(const unsigned char* p, size_t n) {
    unsigned r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= unsigned(p[i]) << 8;
        // When the top bit is set, the shift is followed by an XOR with the polynomial. The mask
        // drops bit 16 of the wider unsigned: 0x8000 becomes 0x10000, then 0x11021, then 0x1021.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(r);
}

template <typename F> double time_ms(F&& f) { return best_seconds_per_call(f, 10) * 1e3; }

}  // namespace

int main() {
    std::vector<unsigned char> data(1 << 20);
    if (!os_random_bytes(data.data(), data.size())) return 1;
    if (kvx::bin::crc16(data.data(), data.size()) != bitwise_crc16(data.data(), data.size())) {
        std::puts("results differ");
        return 1;
    }
    // Being volatile, it forces each result to be used, so the timed calls cannot be optimised
    // away.
    volatile unsigned sink = 0;
    double ours = time_ms([&] { sink = sink + kvx::bin::crc16(data.data(), data.size()); });
    double peer = time_ms([&] { sink = sink + bitwise_crc16(data.data(), data.size()); });
    std::printf("CRC-16/CCITT-FALSE of 1 MiB (best of 7 rounds of 10 calls)\n");
    std::printf("kvx table %7.3f ms (%6.0f MiB/s)  bitwise %7.3f ms (%6.0f MiB/s)  ratio bitwise/kvx %.2f\n", ours,
                1000.0 / ours, peer, 1000.0 / peer, peer / ours);
    return 0;
}
