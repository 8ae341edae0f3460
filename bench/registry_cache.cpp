// w32.cache_write and cache_read in the registry store as the hive grows: 100, 1,000, 10,000
// and 100,000 cached serials, each with a 64-byte value and its last_update. The peer is the same
// call on the smallest hive; the floor is the fsync of a file of the hive's size.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libex/w32/cache.h"
#include "platform/registry.h"
#include "platform/registry_hive.h"

namespace {

using namespace kvx;
using namespace kvx::registry;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string serial(size_t i) { return "S" + std::to_string(10000000 + i); }

std::string value_bytes(size_t i) {
    std::string data(64, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
    return data;
}

void write_hive(const std::string& path, size_t serials) {
    Key root;
    bool created = false;
    Key* cache = create_key(root, split_key_path("SOFTWARE\\norvia\\QXCache"), &created);
    for (size_t i = 0; i < serials; ++i) {
        Key* entry = cache->add_subkey(serial(i));
        entry->set_value("cert", ValueType::string, value_bytes(i));
        entry->set_value("last_update", ValueType::dword, dword_data(static_cast<uint32_t>(time(nullptr))));
    }
    std::string text = format_hive(root, "benchmark hive");
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

long file_size(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size;
}

double fsync_ms(const std::string& folder, long size) {
    std::string path = folder + "/fsync.probe";
    std::string bytes(static_cast<size_t>(size), 'x');
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) exit(1);
        auto start = Clock::now();
        fsync(fd);
        times.push_back(ms_since(start));
        close(fd);
    }
    unlink(path.c_str());
    return median(times);
}

struct Figures {
    size_t serials;
    long hive_bytes;
    double first_read, first_write, read, write, fsync;
};

// The first call of a process parses the hive; later ones use the tree kept in memory. Each
// first call runs in a child of its own, as in a kvx process per card.
double first_call_ms(bool write_call, size_t serials) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) exit(1);
    pid_t child = fork();
    if (child == 0) {
        auto start = Clock::now();
        bool ok = write_call ? w32::cache_write(serial(serials / 3), "cert", "first", std::nullopt)
                             : w32::cache_read(serial(serials / 2), "cert", true, std::nullopt).has_value();
        double ms = ms_since(start);
        _exit(ok && write(pipe_fds[1], &ms, sizeof ms) == sizeof ms ? 0 : 1);
    }
    double ms = 0;
    int status = 0;
    bool ok = read(pipe_fds[0], &ms, sizeof ms) == sizeof ms;
    waitpid(child, &status, 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (!ok || status != 0) {
        std::puts("a first call failed");
        exit(1);
    }
    return ms;
}

Figures measure(size_t serials, int writes, int reads) {
    char pattern[] = "/tmp/kvx-bench-registry-XXXXXX";
    if (mkdtemp(pattern) == nullptr) exit(1);
    std::string folder = pattern;
    setenv("KVX_REGISTRY_ROOT", folder.c_str(), 1);
    write_hive(folder + "/HKCU", serials);
    Figures figures{serials, file_size(folder + "/HKCU"), 0, 0, 0, 0, 0};
    std::vector<double> firsts[2];
    for (int i = 0; i < 3; ++i) {
        firsts[0].push_back(first_call_ms(false, serials));
        firsts[1].push_back(first_call_ms(true, serials));
    }
    figures.first_read = median(firsts[0]);
    figures.first_write = median(firsts[1]);
    std::vector<double> times;
    for (int i = 0; i < writes; ++i) {
        std::string data = value_bytes(static_cast<size_t>(i) + 7);
        auto start = Clock::now();
        if (!w32::cache_write(serial(static_cast<size_t>(i) * 7919 % serials), "cert", data, std::nullopt)) exit(1);
        times.push_back(ms_since(start));
    }
    figures.write = median(times);
    times.clear();
    for (int i = 0; i < reads; ++i) {
        auto start = Clock::now();
        if (!w32::cache_read(serial(static_cast<size_t>(i) * 104729 % serials), "cert", true, std::nullopt)) exit(1);
        times.push_back(ms_since(start));
    }
    figures.read = median(times);
    figures.hive_bytes = file_size(folder + "/HKCU");
    figures.fsync = fsync_ms(folder, figures.hive_bytes);
    std::string command = "rm -rf '" + folder + "'";
    if (system(command.c_str()) != 0) exit(1);
    return figures;
}

}  // namespace

int main() {
    // No log: the figures are the cache's own.
    setenv("TEMP", "/nonexistent-kvx-bench", 1);
    unsetenv("QXCACHE_PATH");
    unsetenv("QXCACHE_PERMANENT");
    // Smallest first: a first call runs in a child, and the tree the parent keeps from the
    // size before makes that fork slower.
    Figures small = measure(100, 41, 401);
    Figures thousand = measure(1000, 41, 401);
    std::vector<Figures> all = {small, measure(10000, 21, 401), measure(100000, 7, 401), thousand};
    std::printf("registry cache, 64-byte values (median of each; first = the first call of a process)\n");
    std::printf("%8s %10s %9s %12s %13s %10s %11s %10s\n", "serials", "hive", "bytes/s.", "write ms", "first write",
                "read ms", "first read", "fsync ms");
    for (const Figures& f : all) {
        std::printf("%8zu %10ld %9ld %12.3f %13.3f %10.4f %11.3f %10.3f\n", f.serials, f.hive_bytes,
                    f.hive_bytes / static_cast<long>(f.serials), f.write, f.first_write, f.read, f.first_read, f.fsync);
    }
    std::printf("write 10k/100 %.2f (goal <= 4)  write 100k/100 %.2f (goal <= 40)  read 10k/100 %.2f (goal <= 2)\n",
                all[1].write / all[0].write, all[2].write / all[0].write, all[1].read / all[0].read);
    std::printf("first read 10k/100 %.2f  first write 10k/100 %.2f  fsync share of a write: %.0f%% %.0f%% %.0f%%\n",
                all[1].first_read / all[0].first_read, all[1].first_write / all[0].first_write,
                100 * all[0].fsync / all[0].write, 100 * all[1].fsync / all[1].write,
                100 * all[2].fsync / all[2].write);
    std::printf("(the fsync of the hive's file alone grows %.1fx from 100 to 10,000 serials on this disk)\n",
                all[1].fsync / all[0].fsync);
    return 0;
}
