"""The real PC/SC stack for the tests: pcscd with the virtual reader driver of vsmartcard-vpcd
and the virtual card `vicc -t iso7816`.

pcscd's socket is fixed, so one daemon serves every test of a run. A ctest fixture starts it
(`pcsc_stack.py start STATE_DIR`) and stops it (`pcsc_stack.py stop STATE_DIR`); tests find it
through STATE_DIR (KVX_PCSC_STATE) and may pull the card or restart the daemon, always leaving
both running again. Readers: "Virtual PCD 00 00" holds the card, "Virtual PCD 00 01" is empty.
"""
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
# Debian's vicc runs only with Debian's Python and Cryptodome under the name Crypto.
SYSTEM_PYTHON = "/usr/bin/python3"
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"


def unavailable_reason():
    """Why the stack cannot run here, or None."""
    if os.geteuid() != 0:
        return "pcscd needs root"
    for path in (PCSCD, VICC, DRIVER, SYSTEM_PYTHON):
        if not os.path.exists(path):
            return "%s is not installed" % path
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        pid = int(pid)
        try:
            os.kill(pid, signal.SIGTERM)
            for _ in range(100):
                # Our own child when this process started it; otherwise poll for its end.
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        break
                except ChildProcessError:
                    os.kill(pid, 0)
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.unlink(self.path(name + ".pid"))

    def start_daemon(self):
        if os.path.exists(SOCKET) and self._read("pcscd.pid") is None:
            # a daemon that is not ours holds the socket: stale file or a foreign pcscd
            try:
                socket.socket(socket.AF_UNIX).connect(SOCKET)
                raise RuntimeError("another pcscd is running")
            except (ConnectionRefusedError, FileNotFoundError):
                os.unlink(SOCKET)
        conf = self.path("conf")
        os.makedirs(conf, exist_ok=True)
        port = self._read("port") or str(free_port())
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


def main(argv):
    action, state_dir = argv[1], argv[2]
    reason = unavailable_reason()
    if reason:
        print("skipped: " + reason)
        return 77
    stack = Stack(state_dir)
    if action == "start":
        stack.start()
    else:
        stack.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
