// rsa_gen_key(2048) against `openssl genrsa 2048` run as a process: median wall time of
// each over the same number of runs, and their ratio. Usage: bench_rsa_gen_key [RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "libex/bignum/rsa_key.h"

using namespace kvx;
using namespace kvx::bignum;

extern char** environ;

namespace {

double median_ms(int runs, const std::function<bool()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool kvx_key() {
    bignum::RsaKey key;
    return bignum::generate_rsa_key(key, 2048, 65537) == 0;
}

bool openssl_key() {
    const char* argv[] = {"openssl", "genrsa", "-out", "/dev/null", "2048", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    double ours = median_ms(runs, kvx_key);
    double peer = median_ms(runs, openssl_key);
    std::printf("rsa_gen_key(2048):    median %8.1f ms over %d runs\n", ours, runs);
    std::printf("openssl genrsa 2048:  median %8.1f ms over %d runs\n", peer, runs);
    std::printf("ratio kvx/openssl:    %.2f\n", ours / peer);
    return 0;
}
