// Start-up cost: kvx running an empty module next to the Lua interpreter running an empty
// chunk (lua5.1 -e ''), both spawned in turn in the same run. Prints the median and the best
// wall time and the median peak resident memory of each, and kvx's figures as multiples of the
// peer's (the best times are the steadier figure on a busy machine).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double seconds;
    long peak_kib;
};

Run spawn_once(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss};
}

template <typename T> T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kvx = argc > 1 ? argv[1] : KVX_BIN;
    const std::string lua = argc > 2 ? argv[2] : "lua5.1";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 400;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: bench_startup [KVX [LUA [ROUNDS]]] (ROUNDS at least 1)\n");
        return 2;
    }

    // Logging off, as on a machine where nobody asked for it: no nvlog folder anywhere.
    char folder[] = "/tmp/kvx-bench-startup-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    for (const char* variable : {"TEMP", "LOCALAPPDATA", "SystemDrive"}) setenv(variable, folder, 1);
    const std::string module = std::string(folder) + "/empty.kvx";
    FILE* f = std::fopen(module.c_str(), "wb");
    if (f == nullptr || std::fputs("ABCDEF1234567890", f) < 0 || std::fclose(f) != 0) return 1;

    const std::vector<std::string> ours = {kvx, module};
    const std::vector<std::string> peer = {lua, "-e", ""};
    std::vector<double> our_times, peer_times;
    std::vector<long> our_peaks, peer_peaks;
    try {
        for (int i = 0; i < 20; ++i) {  // warm the page cache for both
            spawn_once(ours);
            spawn_once(peer);
        }
        for (int i = 0; i < rounds; ++i) {
            Run a = spawn_once(ours);
            Run b = spawn_once(peer);
            our_times.push_back(a.seconds);
            our_peaks.push_back(a.peak_kib);
            peer_times.push_back(b.seconds);
            peer_peaks.push_back(b.peak_kib);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        return 1;
    }
    unlink(module.c_str());
    rmdir(folder);

    double t_ours = median(our_times), t_peer = median(peer_times);
    double best_ours = *std::min_element(our_times.begin(), our_times.end());
    double best_peer = *std::min_element(peer_times.begin(), peer_times.end());
    long m_ours = median(our_peaks), m_peer = median(peer_peaks);
    std::printf("Start-up, empty module vs lua5.1 -e '', median of %d runs each, interleaved\n", rounds);
    std::printf("time         kvx %8.3f ms   lua5.1 %8.3f ms   ratio kvx/lua5.1 %.2f (goal 1.60)\n", t_ours * 1e3,
                t_peer * 1e3, t_ours / t_peer);
    std::printf("best time    kvx %8.3f ms   lua5.1 %8.3f ms   ratio kvx/lua5.1 %.2f\n", best_ours * 1e3,
                best_peer * 1e3, best_ours / best_peer);
    std::printf("peak memory  kvx %8ld KiB  lua5.1 %8ld KiB  ratio kvx/lua5.1 %.2f (goal 2.00)\n", m_ours, m_peer,
                static_cast<double>(m_ours) / static_cast<double>(m_peer));
    return 0;
}
