// One log record of about 80 bytes (log_printf into the enciphered process log) against the
// bare system calls of the record pattern: open, read 15 bytes, close, open for append,
// write, close.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log_printf.h"
#include "log/log_sink.h"

using namespace kvx;

namespace {

// Sets the cost of one log record against plain system calls that append the same number of bytes.
// main prepares the folder and environment before the first log call, learns the record size from
// the growth of the log file, and builds a peer record of that size. Both sides then run in
// alternate rounds, and the fastest round of each is reported.
constexpr int records_per_round = 20000;
constexpr int rounds = 7;

const unsigned char apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x07};

// Four conversions take five arguments: %b uses the pointer and the first 5 as its length, %d the
// second 5.
void kvx_record() { log_printf("SCardTransmit(%X, %X, %b, %d)...", 0x1d3ab7c2, 2, apdu, 5, 5); }

void bare_record(const char* path, const char* record, size_t size) {
    char tail[15];
    // Fails while the file does not exist yet, and the read is then skipped; the second open
    // creates the file. The 15 bytes come from the start of the file, and their content is not
    // used.
    int fd = open(path, O_RDONLY);
    if (fd >= 0) {
        if (read(fd, tail, sizeof tail) < 0) perror("read");
        close(fd);
    }
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
        if (write(fd, record, size) < 0) perror("write");
        close(fd);
    }
}

template <typename F> double ns_per_record(F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < records_per_round; ++i) f();
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / records_per_round;
}

}  // namespace

int main() {
    char folder[] = "/tmp/kvx-bench-log-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    std::string nvlog = std::string(folder) + "/nvlog";
    mkdir(nvlog.c_str(), 0700);
    setenv("TEMP", folder, 1);
    unsetenv("LOCALAPPDATA");
    // With BENCH_KEEP set, USE_CLEARTEXT_LOG keeps the value it has in the caller's environment.
    if (!getenv("BENCH_KEEP")) unsetenv("USE_CLEARTEXT_LOG");
    if (!log_can_write()) {
        fprintf(stderr, "log not writable in %s\n", nvlog.c_str());
        return 1;
    }
    std::string log_path = LogSink::process().path();
    // This first record makes sure the file exists and holds whatever is written only once, so the
    // growth measured around the second is that of one record alone.
    kvx_record();
    struct stat info {};
    stat(log_path.c_str(), &info);
    off_t before = info.st_size;
    kvx_record();
    stat(log_path.c_str(), &info);
    size_t record_size = static_cast<size_t>(info.st_size - before);

    std::string peer_path = nvlog + "/peer.bin";
    std::string peer_record(record_size - 1, 'r');
    peer_record += '\n';
    // Creates the peer file, so that the timed calls find it there and both opens succeed.
    bare_record(peer_path.c_str(), peer_record.data(), peer_record.size());

    double ours = 1e18, peer = 1e18;
    for (int round = 0; round < rounds; ++round) {
        ours = std::min(ours, ns_per_record(kvx_record));
        peer = std::min(peer,
                        ns_per_record([&] { bare_record(peer_path.c_str(), peer_record.data(), peer_record.size()); }));
    }
    printf("record size: %zu bytes (best of %d rounds of %d records)\n", record_size, rounds, records_per_round);
    printf("kvx log_printf record:        %8.0f ns\n", ours);
    printf("bare open/read/close/open/write/close: %8.0f ns\n", peer);
    printf("ratio (kvx / bare): %.2f\n", ours / peer);
    std::string cleanup = std::string("rm -rf '") + folder + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
