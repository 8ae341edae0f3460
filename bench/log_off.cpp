// Short script calls while logging is switched off (no nvlog folder anywhere), next to their
// Python peers: log.output against a disabled logger, md.sha256 of 64 bytes against hashlib,
// and sm_encode + sm_decode of 200 data bytes against the same exchange on Cryptodome.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "script_timing.h"

namespace {

// Builds script text that assigns a global from hex digits; the assignment keeps only gsub's first
// result and drops its match count. main points the environment at an empty folder before the
// ScriptBench exists, then times three pairs of script and Python calls. It asserts that logging
// is off both before and after, as a log that came on would add its cost to the figures.
std::string lua_hex(const std::string& name, const std::string& hex) {
    return name + " = (\"" + hex + "\"):gsub('..', function(h) return string.char(tonumber(h, 16)) end) ";
}

}  // namespace

int main() {
    // Every place the log looks for its folder is an empty folder of our own.
    char folder[] = "/tmp/kvx-bench-nolog-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    for (const char* variable : {"TEMP", "LOCALAPPDATA", "SystemDrive"}) setenv(variable, folder, 1);

    ScriptBench bench;
    bench.run("assert(not log.canlog(), 'the log is not switched off')");
    std::printf("Script calls with logging switched off, best of 7\n");

    // The peer's logger is set to WARNING, so debug returns before it formats the message.
    double ours = bench.seconds_per_call("local output, R = log.output, 'reader 0'", "output('card answered', R)");
    double peer = python_seconds_per_call(
        "import logging\nlogger = logging.getLogger('bench')\nlogger.setLevel(logging.WARNING)\nR = 'reader 0'",
        "logger.debug('card answered %s', R)");
    report_ratio("log.output / disabled logger.debug", ours, "Python", peer);

    // Lua sees '\171', the same byte 0xAB that the Python side repeats 64 times.
    const std::string data64 = "string.rep('\\171', 64)";
    ours = bench.seconds_per_call("local sha256, D = md.sha256, " + data64,
                                  "local c = sha256() c:update(D) local h = c:final()");
    peer = python_seconds_per_call("import hashlib\nD = bytes([171]) * 64", "hashlib.sha256(D).digest()");
    report_ratio("md.sha256 of 64 bytes / hashlib", ours, "Python", peer);

    const std::string peers = KVX_BENCH_PEERS;
    std::string command = run_capture({python_program(), peers + "/secure_messaging.py"});
    // Strips the newline printed by the peer. With no output, find_last_not_of gives npos, npos +
    // 1 wraps to 0 and the command becomes empty, so the assertion on EXPECTED fails.
    command.resize(command.find_last_not_of('\n') + 1);
    // The APDU is 0C D6 00 00 C8 in hex, where C8 is the length of the 200 data bytes. The answer
    // is made from the command itself: sub(6, -2) drops the five header bytes and the last byte,
    // and the status 90 00 is appended. Decoding it must therefore give DATA back.
    bench.run(lua_hex("ENC", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567") +
              lua_hex("MAC", "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A6978") +
              lua_hex("NONCE", "0000000000001234") + lua_hex("EXPECTED", command) +
              "local data = {} for i = 0, 199 do data[#data + 1] = string.char((i * 7 + 1) % 256) end "
              "DATA = table.concat(data) APDU = '\\12\\214\\0\\0\\200' .. DATA "
              "local command = sm.sm_encode(APDU, NONCE, ENC, MAC) "
              "assert(command == EXPECTED, 'kvx and Cryptodome disagree on the command') "
              "ANSWER = command:sub(6, -2) .. '\\144\\0' "
              "local plain, decoded, mac_ok = sm.sm_decode(ANSWER, APDU, NONCE, ENC, MAC) "
              "assert(plain == DATA and decoded and mac_ok, 'kvx does not unwrap the answer')");
    ours = bench.seconds_per_call("local sm, APDU, ANSWER, NONCE, ENC, MAC = sm, APDU, ANSWER, NONCE, ENC, MAC",
                                  "sm.sm_encode(APDU, NONCE, ENC, MAC) sm.sm_decode(ANSWER, APDU, NONCE, ENC, MAC)");
    peer = python_seconds_per_call(
        "import sys\nsys.path.insert(0, '" + peers + "')\nfrom secure_messaging import exchange", "exchange()");
    report_ratio("sm_encode + sm_decode of 200 bytes", ours, "Python", peer);

    bench.run("assert(not log.canlog(), 'the log came on during the run')");
    // rmdir removes only an empty directory, so the folder stays behind if something was written
    // into it.
    rmdir(folder);
    return 0;
}
