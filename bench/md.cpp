// Digests of 1 MiB and PBKDF2-HMAC-SHA1 with 100000 iterations: kvx against OpenSSL in the
// same run. Each figure is the best of several rounds, ours and OpenSSL's taken in turn so
// that both see the same load on a shared machine.
#include "crypto/pbkdf2.h"
#include "crypto/sha.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace kvx;

namespace {

// Returns the wall time of one run of work on a steady clock. race builds on it by timing a batch
// of calls, dividing by the batch size and keeping the smallest figure for each side. main feeds
// it the digests, then the digests with acceleration off, then the key derivation, and last checks
// that both derived keys match.
double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best times (ours, theirs) over rounds, each call doing `repeat` operations.
std::pair<double, double> race(int rounds, int repeat, const std::function<void()>& ours,
                               const std::function<void()>& theirs) {
    double best_ours = 1e9, best_theirs = 1e9;
    for (int r = 0; r < rounds; ++r) {
        // The loop runs inside the timed function, so the clock is read once per batch and the
        // cost of reading it is spread over repeat calls.
        best_ours = std::min(best_ours, seconds([&] {
                                            for (int i = 0; i < repeat; ++i) ours();
                                        }) / repeat);
        best_theirs = std::min(best_theirs, seconds([&] {
                                                for (int i = 0; i < repeat; ++i) theirs();
                                            }) / repeat);
    }
    return {best_ours, best_theirs};
}

void report(const char* what, std::pair<double, double> times) {
    // The ratio is OpenSSL's time over kvx's, so it compares speeds: 2 ms against 3 ms gives 1.5,
    // and above 1 kvx is the faster.
    std::printf("%-32s kvx %9.3f ms   OpenSSL %9.3f ms   speed ratio kvx/OpenSSL %.3f\n", what, times.first * 1e3,
                times.second * 1e3, times.second / times.first);
}

// Storing one digest byte in a volatile makes the result count as used, so the compiler cannot
// drop the hashing.
volatile uint8_t sink;

void bench_digest(const char* name, int which, const EVP_MD* md, const std::vector<uint8_t>& data) {
    auto ours = [&] {
        // A context is used in the order reset, input, result. A new one per call keeps the set-up
        // cost in the figure, as EVP_Digest does on the other side.
        USHAContext context;
        uint8_t digest[USHAMaxHashSize];
        USHAReset(&context, which);
        USHAInput(&context, data.data(), data.size());
        USHAResult(&context, digest);
        sink = digest[0];
    };
    auto theirs = [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
        sink = digest[0];
    };
    char label[64];
    std::snprintf(label, sizeof label, "%s of 1 MiB", name);
    report(label, race(15, 20, ours, theirs));
}

}  // namespace

int main() {
    std::vector<uint8_t> data(1 << 20);
    // The fixed seed gives the same bytes on every run, so figures from separate runs are for
    // equal input.
    std::mt19937_64 random(20261231);
    for (auto& b : data) b = static_cast<uint8_t>(random());

    std::printf("processor's SHA extensions / AVX2: %s\n", sha_cpu_has_acceleration() ? "in use" : "not available");
    bench_digest("SHA-1", USHA_SHA1, EVP_sha1(), data);
    bench_digest("SHA-224", USHA_SHA224, EVP_sha224(), data);
    bench_digest("SHA-256", USHA_SHA256, EVP_sha256(), data);
    bench_digest("SHA-384", USHA_SHA384, EVP_sha384(), data);
    bench_digest("SHA-512", USHA_SHA512, EVP_sha512(), data);
    // Without acceleration there is no second path to compare, so the extra runs are left out.
    if (sha_cpu_has_acceleration()) {
        sha_set_acceleration(false);
        bench_digest("SHA-1 (portable path)", USHA_SHA1, EVP_sha1(), data);
        bench_digest("SHA-256 (portable path)", USHA_SHA256, EVP_sha256(), data);
        bench_digest("SHA-512 (portable path)", USHA_SHA512, EVP_sha512(), data);
        // The switch outlasts the digests above; left off, it would also apply to the PBKDF2 run
        // below.
        sha_set_acceleration(true);
    }

    const char password[] = "correct horse battery staple";
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int iterations = 100000;
    // 20 bytes is exactly one SHA-1 output, so PBKDF2 computes a single block and the time is that
    // of 100000 iterations, not a multiple of it.
    uint8_t ours_key[20], theirs_key[20];
    auto ours = [&] {
        // sizeof password - 1 leaves out the terminating NUL, giving 28 bytes; both sides must use
        // the same length or the keys would differ.
        pkcs5_pbkdf2(reinterpret_cast<const uint8_t*>(password), sizeof password - 1, salt, sizeof salt, ours_key,
                     sizeof ours_key, iterations);
    };
    auto theirs = [&] {
        PKCS5_PBKDF2_HMAC_SHA1(password, sizeof password - 1, salt, sizeof salt, iterations, sizeof theirs_key,
                               theirs_key);
    };
    report("pkcs5_pbkdf2 100000 it, 20 B", race(5, 1, ours, theirs));
    // Every call derives the same key into the same buffer, so comparing what the last round left
    // covers the result of both sides.
    if (std::memcmp(ours_key, theirs_key, sizeof ours_key) != 0) {
        std::printf("keys differ!\n");
        return 1;
    }
    return 0;
}
