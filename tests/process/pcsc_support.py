"""Shared pieces of the pcsc process tests: an install folder of its own for kvx (the loader
reads `<program path>.conf` beside the program), and the run's clear-text log records."""
import os
import shutil
import subprocess

from kvxtest import (BUILD_DIR, KVX, LOG_VARIABLES, KvxTestCase, cleartext_switch, environment_without, log_records,
                     module_bytes)

TEST_LIBS = os.path.join(BUILD_DIR, "tests")
SIMREADER = os.environ.get("KVX_SIMREADER", os.path.join(BUILD_DIR, "kvx_simreader.so"))

# Results as scripts see them.
E_UNEXPECTED = -2146435041
E_NO_SMARTCARD = -2146435060
E_INSUFFICIENT_BUFFER = -2146435064
E_INVALID_HANDLE = -2146435069


class PcscTestCase(KvxTestCase):
    """Runs modules with a kvx copied into a folder of the test, with a clear-text log."""

    def setUp(self):
        super().setUp()
        self.install = os.path.join(self.tmp, "bin")
        os.makedirs(self.install)
        self.kvx = os.path.join(self.install, "kvx")
        shutil.copy2(KVX, self.kvx)
        os.makedirs(os.path.join(self.tmp, "nvlog"))

    def beside_kvx(self, source, name=None):
        """Copies a file into the install folder; returns its path there."""
        target = os.path.join(self.install, name or os.path.basename(source))
        shutil.copy2(source, target)
        return target

    def configure(self, text):
        with open(self.kvx + ".conf", "w") as f:
            f.write(text)

    def run_module(self, code, env=None, timeout=60, expect_ok=True):
        """Runs the module; returns (stdout text, log records without their prefix)."""
        full_env = environment_without(LOG_VARIABLES)
        full_env.update({"TEMP": self.tmp, "USE_CLEARTEXT_LOG": cleartext_switch()})
        full_env.update(env or {})
        for name in os.listdir(os.path.join(self.tmp, "nvlog")):
            os.unlink(os.path.join(self.tmp, "nvlog", name))
        path = self.write("m.kvx", module_bytes(code))
        proc = subprocess.run([self.kvx, path], cwd=self.tmp, env=full_env, capture_output=True, timeout=timeout)
        if expect_ok:
            self.assertEqual(proc.stderr.decode(), "")
            self.assertEqual(proc.returncode, 0)
        return proc.stdout.decode(), self.records()

    def records(self):
        return log_records(os.path.join(self.tmp, "nvlog"))

    def assertInOrder(self, expected, records):
        """Every expected line appears in the records, in this order (others may be between)."""
        position = 0
        for line in expected:
            try:
                position = records.index(line, position) + 1
            except ValueError:
                self.fail("log line %r not found in order in:\n%s" % (line, "\n".join(records)))
