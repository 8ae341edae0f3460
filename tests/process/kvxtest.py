"""Runs the real kvx binary on fixture modules for the process-level tests, and the peers the
tests check kvx against: the build's settings, the log's cipher stream (OpenSSL) and the ISO/IEC
9797-1 operations (Cryptodome)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from Cryptodome.Cipher import DES, DES3

KVX = os.environ.get("KVX_BIN", "kvx")
SOURCE_DIR = os.environ.get("KVX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KVX_BUILD_DIR", "")
MARKER = b"ABCDEF1234567890"


def strace_works():
    """Whether strace is installed and may trace here (a container can forbid ptrace)."""
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def build_setting(name):
    """A KVX_* setting of this build as configured (CMakeCache.txt), as text."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        match = re.search(r"^%s:STRING=(.*)$" % re.escape(name), f.read(), re.M)
    if match is None:
        raise AssertionError(name + " is not in CMakeCache.txt")
    return match.group(1)


def build_key(name):
    """A key, vector or salt of this build (a hex setting such as KVX_LOG_KEY), as bytes."""
    return bytes.fromhex(build_setting(name))


def cleartext_switch():
    """The value of USE_CLEARTEXT_LOG that turns this build's log cipher off."""
    return build_setting("KVX_CLEARTEXT_LOG_VALUE")


def decipher_log(body):
    """The clear text of a log file's body (after its 16-byte header): 3DES-CFB64 in OpenSSL."""
    key, iv = build_key("KVX_LOG_KEY"), build_key("KVX_LOG_IV")
    return subprocess.run(["openssl", "enc", "-d", "-des-ede3-cfb", "-K", key.hex(), "-iv", iv.hex()],
                          input=body, capture_output=True, check=True).stdout


def iso_pad(data, block):
    """ISO/IEC 9797-1 padding method 2."""
    return data + b"\x80" + bytes(block - 1 - len(data) % block)


def retail_mac(key, data):
    """MAC algorithm 3 over method 1 padding, generalised to K1 || K2 || K3."""
    data = data + bytes(-len(data) % 8)
    h = DES.new(key[:8], DES.MODE_CBC, iv=bytes(8)).encrypt(data)[-8:]
    h = DES.new(key[8:16], DES.MODE_ECB).decrypt(h)
    return DES.new(key[16:], DES.MODE_ECB).encrypt(h)


def des3_cbc(key, data, decrypt=False):
    """3DES-CBC from a zero vector, whole blocks."""
    cipher = DES3.new(key, DES3.MODE_CBC, iv=bytes(8))
    return cipher.decrypt(data) if decrypt else cipher.encrypt(data)


# The variables that choose the log's folder and whether it is enciphered: a test that looks
# at a log sets the ones it needs itself.
LOG_VARIABLES = ("TEMP", "LOCALAPPDATA", "SystemDrive", "USE_CLEARTEXT_LOG")
RECORD_LINE = re.compile(rb"^\[\d{4,},\d{8,}\] (.*)$")


def environment_without(names):
    """This process's environment without the named variables."""
    return {k: v for k, v in os.environ.items() if k not in names}


def log_records(folder):
    """The records of the clear-text logs in an nvlog folder, file by file in name order, each
    as text without its prefix."""
    records = []
    for name in sorted(n for n in os.listdir(folder) if n.endswith(".log.bin")):
        with open(os.path.join(folder, name), "rb") as f:
            records += [m.group(1).decode("latin-1") for m in map(RECORD_LINE.match, f.read().split(b"\n")) if m]
    return records


# kvx opens pcsc first, and its PC/SC loader logs every step: tests of the other libraries
# look past those records.
PCSC_LOADER_RECORDS = ("InitWinScard: ", "LOAD_FUNCTION_ADDRESS")


def is_pcsc_loader_record(record):
    text = record.decode("latin-1") if isinstance(record, bytes) else record
    return text.startswith(PCSC_LOADER_RECORDS)


def lua_bytes(data):
    """A Lua expression for the bytes, through the test library's unhex."""
    return f'unhex("{data.hex()}")'


def kvx_in_unnamable_folder(parent):
    """Hard-links kvx into a folder below parent whose path is longer than PATH_MAX, so kvx
    cannot name its own path; returns an open descriptor of that folder (the caller closes it)."""
    folder = os.open(parent, os.O_DIRECTORY)
    try:
        for _ in range(20):  # 20 levels of 250 characters
            os.mkdir("d" * 250, dir_fd=folder)
            inner = os.open("d" * 250, os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        os.link(os.path.realpath(KVX), "kvx", dst_dir_fd=folder)
    except BaseException:
        os.close(folder)
        raise
    return folder


def module_bytes(code):
    """A plain-marked module whose Lua code starts on line 2."""
    if isinstance(code, str):
        code = code.encode()
    return MARKER + b"\n" + code


class KvxTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kvx-test-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def module(self, code, name="m.kvx"):
        return self.write(name, module_bytes(code))

    def log_files(self):
        """Every log file kvx wrote anywhere below the test's folder."""
        found = []
        for root, _, files in os.walk(self.tmp):
            found += [os.path.join(root, f) for f in files if f.endswith(".log.bin")]
        return found

    def run_kvx(self, *args, env=None, cwd=None, argv0=None, timeout=60, stdin=None, program=None):
        """Returns (exit status, stdout bytes, stderr bytes). program: another kvx binary."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # argv0 sets the program name kvx sees, while the binary run is KVX (or program).
        executable = program or KVX
        proc = subprocess.run([argv0 if argv0 is not None else executable, *args], executable=executable,
                              cwd=cwd or self.tmp, env=full_env, capture_output=True,
                              timeout=timeout, input=stdin)
        return proc.returncode, proc.stdout, proc.stderr

    def run_code(self, code, *args, **kw):
        self.module(code)
        return self.run_kvx("m.kvx", *args, **kw)

    def assertRuns(self, code, *args, stdout=b"", **kw):
        """The module runs without error and prints exactly stdout."""
        rc, out, err = self.run_code(code, *args, **kw)
        self.assertEqual(err, b"")
        self.assertEqual(rc, 0)
        self.assertEqual(out, stdout if isinstance(stdout, bytes) else stdout.encode())
        return out
