"""The real PC/SC stack for the tests: pcscd with the virtual reader driver of vsmartcard-vpcd
and the virtual card `vicc -t iso7816`.

pcscd's socket is fixed, so one daemon serves every test of a run. A ctest fixture starts it
(`pcsc_stack.py start STATE_DIR`) and stops it (`pcsc_stack.py stop STATE_DIR`); tests find it
through STATE_DIR (KVX_PCSC_STATE) and may pull the card or restart the daemon, always leaving
both running again. Readers: "Virtual PCD 00 00" holds the card, "Virtual PCD 00 01" is empty.

Several test runs (build folders, users of one machine) take turns through a machine-wide lock
file: a small holder process keeps it from `start` to `stop` and gives it up by itself when its
daemon is gone or after an hour. A run that cannot have it within WAIT_SECONDS skips.
"""
import fcntl
import os
import signal
import socket
import subprocess
import sys
import time

DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
PCSCD = "/usr/sbin/pcscd"
SOCKET = "/run/pcscd/pcscd.comm"
VICC = "/usr/bin/vicc"
CARD_READER = "Virtual PCD 00 00"
EMPTY_READER = "Virtual PCD 00 01"
LOCK_FILE = "/run/lock/kvx-pcscd.lock" if os.path.isdir("/run/lock") else "/tmp/kvx-pcscd.lock"
WAIT_SECONDS = 240
HOLD_SECONDS = 3600
# Debian's vicc runs only with Debian's Python and Cryptodome under the name Crypto.
SYSTEM_PYTHON = "/usr/bin/python3"
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"
# Set by .ci/run, which runs as root on a machine of its own: there the real stack must run,
# so what would be reported as skipped fails instead.
REQUIRED = os.environ.get("KVX_PCSC_STACK_REQUIRED") == "1"


def not_run(reason):
    """Prints why the stack cannot run; the exit status: skipped (77), or failed when required."""
    print(("failed: " if REQUIRED else "skipped: ") + reason, flush=True)
    return 1 if REQUIRED else 77


def unavailable_reason(state_dir=None):
    """Why the stack cannot run here, or None. With the fixture's state_dir: also when the
    fixture could not start it."""
    if state_dir is not None and os.geteuid() == 0 and not os.path.exists(os.path.join(state_dir, "ready")):
        return "the pcscd fixture did not start (see the output of pcsc.stack.start)"
    if os.geteuid() != 0:
        return "pcscd needs root"
    for path in (PCSCD, VICC, DRIVER, SYSTEM_PYTHON):
        if not os.path.exists(path):
            return "%s is not installed" % path
    return None


def stop_process(pid):
    """SIGTERM, then SIGKILL after 5 s; a child is reaped, any other process watched."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            if not alive(pid):
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def pcscd_processes():
    """(pid, argv) of every running pcscd."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not alive(int(entry)):
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if argv and argv[0] == PCSCD:
            found.append((int(entry), argv))
    return found


def free_port():
    """A port that is free together with the next one: the driver listens on one per slot."""
    while True:
        with socket.socket() as first, socket.socket() as second:
            first.bind(("", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("", port + 1))
            except OSError:
                continue
            return port


class Stack:
    def __init__(self, state_dir):
        self.dir = os.path.abspath(state_dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def _write(self, name, value):
        with open(self.path(name), "w") as f:
            f.write(str(value))

    @property
    def port(self):
        return int(self._read("port"))

    def _spawn(self, name, argv, env=None):
        log = open(self.path(name + ".log"), "ab")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        self._write(name + ".pid", proc.pid)
        return proc

    def _stop(self, name):
        pid = self._read(name + ".pid")
        if pid is None:
            return
        stop_process(int(pid))
        os.unlink(self.path(name + ".pid"))

    def start_daemon(self):
        # A daemon that is not this run's (a run without the lock, or the system's) is left
        # alone: wait a while for it to end.
        try:
            self._wait(lambda: not pcscd_processes(), "another pcscd to end", seconds=60)
        except RuntimeError:
            raise RuntimeError("a pcscd of another run or of the system is running")
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)  # left by a daemon that did not end cleanly
        conf = self.path("conf")
        os.makedirs(conf, exist_ok=True)
        port = str(free_port())  # a fresh one: the last one may still be held (TIME_WAIT)
        self._write("port", port)
        with open(os.path.join(conf, "reader.conf"), "w") as f:
            f.write('FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x%04X\nLIBPATH %s\nCHANNELID 0x%04X\n'
                    % (int(port), DRIVER, int(port), ))
        self._spawn("pcscd", [PCSCD, "-f", "-c", conf])
        self._wait(lambda: os.path.exists(SOCKET), "pcscd's socket")

    def stop_daemon(self):
        self._stop("pcscd")

    def insert_card(self):
        pydir = self.path("py")
        os.makedirs(pydir, exist_ok=True)
        link = os.path.join(pydir, "Crypto")
        if not os.path.islink(link):
            os.symlink("/usr/lib/python3/dist-packages/Cryptodome", link)
        env = dict(os.environ, PYTHONPATH="%s:%s" % (pydir, VICC_PATH))
        self._spawn("vicc", [SYSTEM_PYTHON, VICC, "-t", "iso7816", "-P", str(self.port)], env=env)
        self._wait(lambda: self._card_state() == "present", "the virtual card")

    def remove_card(self):
        self._stop("vicc")
        self._wait(lambda: self._card_state() == "absent", "the card's removal")

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.stop()  # what an interrupted earlier run may have left
        self.start_daemon()
        self.insert_card()

    def stop(self):
        self._stop("vicc")
        self._stop("pcscd")

    def release_lock(self):
        self._stop("holder")

    def restart_daemon(self):
        self.stop()
        self.start()

    def _card_state(self):
        # Asked in a child process, so the PC/SC client library never outlives a daemon here.
        code = ("from smartcard.scard import *\n"
                "r, c = SCardEstablishContext(SCARD_SCOPE_USER)\n"
                "r, s = SCardGetStatusChange(c, 0, [(%r, SCARD_STATE_UNAWARE)])\n"
                "print('present' if r == 0 and s[0][1] & SCARD_STATE_PRESENT else "
                "'absent' if r == 0 and s[0][1] & SCARD_STATE_EMPTY else 'none')\n" % CARD_READER)
        out = subprocess.run([SYSTEM_PYTHON, "-c", code], capture_output=True, timeout=20).stdout
        return out.decode().strip()

    def _wait(self, ready, what, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if ready():
                return
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for %s" % what)


def take_lock(wait_seconds):
    """The machine-wide lock as an open file, or None when another run kept it too long."""
    f = open(LOCK_FILE, "a")
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except BlockingIOError:
            if time.monotonic() > deadline:
                f.close()
                return None
            time.sleep(0.5)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie is dead too
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def hold(state_dir):
    """The holder process: takes the lock, says so, keeps it while its run's daemon lives."""
    lock = take_lock(WAIT_SECONDS)
    print("held" if lock else "busy", flush=True)
    if not lock:
        return 1
    stack = Stack(state_dir)
    started = last_seen = time.monotonic()
    while time.monotonic() - started < HOLD_SECONDS:
        pid = stack._read("pcscd.pid")
        if pid and alive(int(pid)):
            last_seen = time.monotonic()
        elif time.monotonic() - last_seen > 60:
            break  # the run is over without its stop (a restart takes seconds)
        time.sleep(1)
    return 0


def main(argv):
    action, state_dir = argv[1], argv[2]
    if action == "hold":
        return hold(state_dir)
    reason = unavailable_reason()
    if reason:
        return not_run(reason)
    stack = Stack(state_dir)
    if action == "start":
        os.makedirs(stack.dir, exist_ok=True)
        stack.release_lock()  # an interrupted earlier run of this folder
        # Nothing of the test's output may stay open in the holder: ctest waits for its end.
        holder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "hold", stack.dir],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        if holder.stdout.readline().strip() != b"held":
            return not_run("pcscd is busy with another test run for more than %d s" % WAIT_SECONDS)
        stack._write("holder.pid", holder.pid)
        try:
            stack.start()
        except RuntimeError as e:
            stack.stop()
            stack.release_lock()
            return not_run(str(e))
        stack._write("ready", "")
    else:
        if os.path.exists(stack.path("ready")):
            os.unlink(stack.path("ready"))
        stack.stop()
        stack.release_lock()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
