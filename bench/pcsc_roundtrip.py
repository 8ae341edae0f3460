#!/usr/bin/python3
"""APDU round trip: kvx's pcsc library against pyscard on the same PC/SC library, in one run.

    bench/pcsc_roundtrip.py BUILD_DIR [simulated|real|both]

simulated: kvx reaches kvx_simreader.so through `altscard=` in its kvx.conf; pyscard loads the
same file as libpcsclite.so.1 (LD_LIBRARY_PATH). real: pcscd with the virtual reader and card
(started here, needs root). Each side is timed as a whole process with N and with 2N round
trips, so start-up cancels out; the best run of each length counts. Logging is off unless
stated (then kvx writes its enciphered log).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "process"))
import pcsc_stack  # noqa: E402

MARKER = b"ABCDEF1234567890\n"
PYTHON = "/usr/bin/python3"

KVX_LOOP = b"""
local reader, apdu, n = __argv[1], __argv[2], tonumber(__argv[3])
apdu = string.gsub(apdu, "%x%x", function(x) return string.char(tonumber(x, 16)) end)
local ctx = assert(pcsc.establishcontext())
local h = assert(ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx))
for i = 1, n do
  local r, code = h:transmit(apdu)
  if not r then error("transmit failed: " .. code) end
end
h:disconnect(pcsc.SCARD_LEAVE_CARD)
ctx:release()
"""

PYSCARD_LOOP = """
import sys
from smartcard.scard import *
reader, apdu, n = sys.argv[1], list(bytes.fromhex(sys.argv[2])), int(sys.argv[3])
r, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
assert r == 0, r
r, h, protocol = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
assert r == 0, r
for i in range(n):
    r, response = SCardTransmit(h, protocol, apdu)
    if r != 0:
        raise SystemExit("transmit failed: %x" % r)
SCardDisconnect(h, SCARD_LEAVE_CARD)
SCardReleaseContext(ctx)
"""


def elapsed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def per_trip_pair(argv_a, env_a, argv_b, env_b, n, rounds):
    """Seconds per round trip of two programs: for each, the best 2N-trip run less the best
    N-trip run, over N. The runs of the two alternate, so that a slow spell of the machine or
    of the card falls on both."""
    best = {key: float("inf") for key in ("a1", "a2", "b1", "b2")}
    for _ in range(rounds):
        best["a1"] = min(best["a1"], elapsed(argv_a(n), env_a))
        best["b1"] = min(best["b1"], elapsed(argv_b(n), env_b))
        best["a2"] = min(best["a2"], elapsed(argv_a(2 * n), env_a))
        best["b2"] = min(best["b2"], elapsed(argv_b(2 * n), env_b))
    return (max(best["a2"] - best["a1"], 1e-9) / n, max(best["b2"] - best["b1"], 1e-9) / n)


def compare(title, kvx_argv, kvx_env, py_argv, py_env, n, rounds, goal, log_env=None, log_n=None):
    kvx, py = per_trip_pair(kvx_argv, kvx_env, py_argv, py_env, n, rounds)
    print("%s: kvx %.2f us, pyscard %.2f us per APDU, ratio kvx/pyscard %.2f (goal <= %.1f)"
          % (title, kvx * 1e6, py * 1e6, kvx / py, goal))
    if log_env is not None:
        logged, py_again = per_trip_pair(kvx_argv, log_env, py_argv, py_env, log_n or n, rounds)
        print("%s, kvx logging on: kvx %.2f us, pyscard %.2f us per APDU, ratio kvx/pyscard %.2f"
              % (title, logged * 1e6, py_again * 1e6, logged / py_again))


def base_env(tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "LOCALAPPDATA", "SystemDrive", "USE_CLEARTEXT_LOG")}
    env["SystemDrive"] = os.path.join(tmp, "no-drive")  # never the machine's /nvlog
    return env


def logging_env(env, tmp):
    os.makedirs(os.path.join(tmp, "nvlog"), exist_ok=True)
    return dict(env, TEMP=tmp)


def run_simulated(build, tmp):
    simreader = os.path.join(build, "kvx_simreader.so")
    if not os.path.exists(simreader):
        print("simulated reader: skipped, %s is not built" % simreader)
        return
    install = os.path.join(tmp, "sim")
    libs = os.path.join(install, "lib")
    os.makedirs(libs)
    kvx = os.path.join(install, "kvx")
    shutil.copy2(os.path.join(build, "kvx"), kvx)
    shutil.copy2(simreader, os.path.join(install, "kvx_simreader.so"))
    os.symlink(os.path.join(install, "kvx_simreader.so"), os.path.join(libs, "libpcsclite.so.1"))
    with open(kvx + ".conf", "w") as f:
        f.write("altscard=kvx_simreader.so\n")
    module = os.path.join(install, "loop.kvx")
    with open(module, "wb") as f:
        f.write(MARKER + KVX_LOOP)
    reader, apdu = "Simulated Reader 0", "00A4040008A00000004B56580100"
    env = base_env(install)
    py_env = dict(env, LD_LIBRARY_PATH=libs)
    compare("simulated reader", lambda n: [kvx, module, reader, apdu, str(n)], env,
            lambda n: [PYTHON, "-c", PYSCARD_LOOP, reader, apdu, str(n)], py_env, 500000, 7, 0.5,
            log_env=logging_env(env, install), log_n=2000)


def run_real(build, tmp):
    reason = pcsc_stack.unavailable_reason()
    if reason:
        print("real stack: skipped, " + reason)
        return
    lock = pcsc_stack.take_lock(pcsc_stack.WAIT_SECONDS)
    if lock is None:
        print("real stack: skipped, pcscd is busy with a test run")
        return
    stack = pcsc_stack.Stack(os.path.join(tmp, "stack"))
    stack.start()
    try:
        module = os.path.join(tmp, "loop.kvx")
        with open(module, "wb") as f:
            f.write(MARKER + KVX_LOOP)
        kvx = os.path.join(build, "kvx")
        env = base_env(tmp)
        reader, apdu = pcsc_stack.CARD_READER, "00A4000C023F00"
        compare("real stack (pcscd + vicc)", lambda n: [kvx, module, reader, apdu, str(n)], env,
                lambda n: [PYTHON, "-c", PYSCARD_LOOP, reader, apdu, str(n)], env, 100, 4, 1.0,
                log_env=logging_env(env, tmp), log_n=50)
    finally:
        stack.stop()
        lock.close()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    with tempfile.TemporaryDirectory(prefix="kvx-bench-") as tmp:
        if which in ("simulated", "both"):
            run_simulated(build, tmp)
        if which in ("real", "both"):
            run_real(build, tmp)


if __name__ == "__main__":
    main()
