"""Runs the real kvx binary on fixture modules for the process-level tests."""
import os
import subprocess
import tempfile
import unittest

KVX = os.environ.get("KVX_BIN", "kvx")
SOURCE_DIR = os.environ.get("KVX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MARKER = b"ABCDEF1234567890"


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

    def run_kvx(self, *args, env=None, cwd=None, argv0=None, timeout=60, stdin=None):
        """Returns (exit status, stdout bytes, stderr bytes)."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # argv0 sets the program name kvx sees, while the binary run is always KVX.
        proc = subprocess.run([argv0 if argv0 is not None else KVX, *args], executable=KVX,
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
