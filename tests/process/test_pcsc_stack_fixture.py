"""The real-stack fixture where it cannot run: a user without root is told the tests are
skipped, unless the run requires the stack (as .ci/run does), when the fixture fails."""
import os
import subprocess
import sys
import tempfile
import unittest

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pcsc_stack.py")


class WithoutRoot(unittest.TestCase):
    def start(self, required):
        env = {k: v for k, v in os.environ.items() if k != "KVX_PCSC_STACK_REQUIRED"}
        if required:
            env["KVX_PCSC_STACK_REQUIRED"] = "1"
        with tempfile.TemporaryDirectory() as state, open(FIXTURE, "rb") as source:
            argv = [sys.executable, "-", "start", state]
            if os.geteuid() == 0:
                # as nobody; the fixture's source comes on standard input, readable or not
                argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
            proc = subprocess.run(argv, stdin=source, cwd="/", env=env, capture_output=True, timeout=60)
        return proc.returncode, proc.stdout.decode()

    def test_skipped_or_failed(self):
        self.assertEqual(self.start(required=False), (77, "skipped: pcscd needs root\n"))
        self.assertEqual(self.start(required=True), (1, "failed: pcscd needs root\n"))


if __name__ == "__main__":
    unittest.main()
