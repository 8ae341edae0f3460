// One enciphered log record written by a script (log.output with the nvlog folder present)
// next to Python appending a record of the same size: open for append, write, close.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "log/log_sink.h"
#include "script_timing.h"

int main() {
    char folder[] = "/tmp/kvx-bench-log-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string nvlog = std::string(folder) + "/nvlog";
    mkdir(nvlog.c_str(), 0700);
    setenv("TEMP", folder, 1);
    unsetenv("LOCALAPPDATA");
    unsetenv("USE_CLEARTEXT_LOG");

    ScriptBench bench;
    bench.run("assert(log.canlog(), 'the log is not switched on')");
    const std::string path = kvx::LogSink::process().path();
    struct stat before {
    }, after{};
    stat(path.c_str(), &before);
    bench.run("log.output('card answered', 'reader 0')");
    stat(path.c_str(), &after);
    const long record_size = static_cast<long>(after.st_size - before.st_size);

    double ours = bench.seconds_per_call("local output, R = log.output, 'reader 0'", "output('card answered', R)");
    const std::string peer_path = nvlog + "/peer.log";
    double peer = python_seconds_per_call(
        "P = '" + peer_path + "'\nREC = b'r' * " + std::to_string(record_size - 1) + " + b'\\n'",
        "with open(P, 'ab') as f: f.write(REC)");
    std::printf("Enciphered records of %ld bytes, best of 7\n", record_size);
    report_ratio("log.output / open-append-close", ours, "Python", peer);
    std::string cleanup = std::string("rm -rf '") + folder + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
